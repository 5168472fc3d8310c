// VerifyListSignature on inputs of two kinds, told by the first byte:
// - 'S': "S<header>\0<trusted comment>\0<token>": the fuzzer signs the header and the comment
//   with its own key, so the comment's grammar and the release checks are reached;
// - anything else: "<header>\0<signature file>\0<token>", the file taken as it is.
// Whatever is accepted must carry the token asked for, a counter of at least the minimum and an
// expiry after the clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/testing/list_signer.h"
#include "bootrelay/update/list_signature.h"

namespace {

std::string_view Take(std::string_view* input) {
  const std::size_t end = input->find('\0');
  const std::string_view part = input->substr(0, end);
  input->remove_prefix(end == std::string_view::npos ? input->size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bootrelay::test::ListSigner fuzz_key(0x5A, std::array<std::uint8_t, 32>{});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool sign = input.starts_with('S');
  if (sign) input.remove_prefix(1);
  const std::string_view header = Take(&input);
  const std::string_view second = Take(&input);
  const std::string_view token = input;
  const std::string file = sign ? fuzz_key.Sign(header, second) : std::string(second);

  constexpr std::uint64_t kMinimum = 5;
  constexpr std::int64_t kNow = 1'800'000'000;
  const bootrelay::SignatureContext context{.keys = {&fuzz_key.key(), 1},
                                            .token = token,
                                            .minimum_counter = kMinimum,
                                            .state = std::nullopt,
                                            .now = kNow};
  const bootrelay::SignatureVerdict verdict = bootrelay::VerifyListSignature(header, file, context);
  if (verdict.refusal == bootrelay::SignatureRefusal::kNone) {
    const bootrelay::SignedRelease& release = verdict.release;
    if (release.token != token || release.counter < kMinimum || release.expires <= kNow ||
        release.key_id != fuzz_key.key().id) {
      std::abort();
    }
  }
  return 0;
}
