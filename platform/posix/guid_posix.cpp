#include <sys/random.h>

#include <cerrno>

#include "platform/guid.h"
#include "platform/posix/error_posix.h"

namespace platform {
namespace {

class RandomGuidSource final : public GuidSource {
 public:
  bool NewGuid(Guid* guid, Error* error) override {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
      // Blocks only until the kernel's pool was first seeded, as CoCreateGuid's source does.
      const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return internal::FailFromErrno(error, "getrandom", errno);
      }
      filled += static_cast<std::size_t>(got);
    }
    guid->data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
                  static_cast<std::uint32_t>(bytes[1]) << 16 |
                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid->data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 in the top four bits of data3, the RFC 4122 variant (binary 10) in data4[0].
    guid->data3 = static_cast<std::uint16_t>(0x4000 | ((bytes[6] & 0x0F) << 8) | bytes[7]);
    for (std::size_t i = 0; i < guid->data4.size(); ++i) guid->data4[i] = bytes[8 + i];
    guid->data4[0] = static_cast<std::uint8_t>(0x80 | (guid->data4[0] & 0x3F));
    return true;
  }
};

}  // namespace

GuidSource& SystemGuidSource() {
  static RandomGuidSource source;
  return source;
}

}  // namespace platform
