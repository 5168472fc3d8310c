// VerifyListSignature on inputs of two kinds, told by the first byte:
// - 'S': "S<header>\0<trusted comment>\0<token>": the fuzzer signs the header and the comment
//   with its own key, so the comment's grammar and the release checks are reached;
// - anything else: "<header>\0<signature file>\0<token>", the file taken as it is.
// Whatever is accepted must carry the token asked for, a counter of at least the minimum and an
// expiry after the clock.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/update/list_signature.h"
#include "platform/sealing.h"

namespace {

struct FuzzKey {
  FuzzKey() {
    if (platform::InitialiseSealingLibrary() < 0) std::abort();
    const std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    crypto_sign_seed_keypair(key.public_key.data(), secret.data(), seed.data());
    key.id.fill(0x5A);
  }
  std::string Sign(std::string_view header, std::string_view comment) const {
    const platform::Blake2b512Digest digest = platform::Blake2b512Of(
        {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()});
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret.data());
    std::vector<std::uint8_t> line = {'E', 'D'};
    line.insert(line.end(), key.id.begin(), key.id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(),
                         secret.data());
    return "untrusted comment: fuzz\n" + platform::Base64Encode(line) + "\ntrusted comment: " +
           std::string(comment) + "\n" + platform::Base64Encode(global) + "\n";
  }
  bootrelay::UpdateKey key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
};

std::string_view Take(std::string_view* input) {
  const std::size_t end = input->find('\0');
  const std::string_view part = input->substr(0, end);
  input->remove_prefix(end == std::string_view::npos ? input->size() : end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzKey fuzz_key;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool sign = input.starts_with('S');
  if (sign) input.remove_prefix(1);
  const std::string_view header = Take(&input);
  const std::string_view second = Take(&input);
  const std::string_view token = input;
  const std::string file = sign ? fuzz_key.Sign(header, second) : std::string(second);

  constexpr std::uint64_t kMinimum = 5;
  constexpr std::int64_t kNow = 1'800'000'000;
  const bootrelay::SignatureContext context{.keys = {&fuzz_key.key, 1},
                                            .token = token,
                                            .minimum_counter = kMinimum,
                                            .state = std::nullopt,
                                            .now = kNow};
  const bootrelay::SignatureVerdict verdict = bootrelay::VerifyListSignature(header, file, context);
  if (verdict.refusal == bootrelay::SignatureRefusal::kNone) {
    const bootrelay::SignedRelease& release = verdict.release;
    if (release.token != token || release.counter < kMinimum || release.expires <= kNow ||
        release.key_id != fuzz_key.key.id) {
      std::abort();
    }
  }
  return 0;
}
