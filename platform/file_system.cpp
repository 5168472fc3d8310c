#include "platform/file_system.h"

namespace platform {

bool WriteAll(File& file, std::span<const std::uint8_t> data, Error* error) {
  while (!data.empty()) {
    std::size_t written = 0;
    if (!file.Write(data, &written, error)) return false;
    if (written == 0 || written > data.size()) {
      return Fail(error, kErrorWriteFault, "a write call wrote nothing");
    }
    data = data.subspan(written);
  }
  return true;
}

}  // namespace platform
