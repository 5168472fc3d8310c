// ParseReleaseState on any bytes: whatever it accepts is written back as the same line (a final
// CR LF aside), so no second spelling of a state passes for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bootrelay/update/release_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<bootrelay::SignedReleaseState> state = bootrelay::ParseReleaseState(text);
  if (!state) return 0;
  std::string expected(text);
  if (expected.ends_with("\r\n")) expected.erase(expected.size() - 2, 1);
  if (bootrelay::FormatReleaseState(*state) != expected) std::abort();
  return 0;
}
