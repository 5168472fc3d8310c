// FormatLogLine and EscapeForTerminal: whatever a log line holds, the readable text is valid
// UTF-8 without a control character, so nothing in a log can drive the reader's terminal. The
// first byte picks whether sealed values are opened with a key.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/testing/fake_clock.h"
#include "platform/text.h"
#include "tools/trl/trl.h"

namespace {

void CheckSafe(const std::string& text) {
  if (!platform::Utf8ToUtf16(text)) std::abort();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) std::abort();
  }
  if (text.find("\xC2\x80") != std::string::npos || text.find("\xC2\x9B") != std::string::npos) {
    std::abort();  // C1 controls (U+0080, CSI U+009B) stay escaped
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) return 0;
  static const trl::KeyPair keys = *trl::ParseSecretKeyFile(std::string(64, '7'));
  platform::testing::FakeClock clock{0, 9 * 3600};
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const trl::ReadableLine readable =
      trl::FormatLogLine(line, clock, (data[0] & 1) != 0 ? &keys : nullptr);
  CheckSafe(readable.text);
  CheckSafe(trl::EscapeForTerminal(line));
  return 0;
}
