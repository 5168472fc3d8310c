// The opt-in signature of a release's header list: a minisign signature file
// ("updHeader.dat.sig", prehashed Ed25519 with a signed trusted comment) whose trusted comment
// binds it to the release's status token, a counter that only moves forward and an expiry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/signing.h"

namespace bootrelay {

using UpdateKeyId = std::array<std::uint8_t, 8>;

// A key that may sign releases: minisign's public key, base64("Ed" || key id || Ed25519 key).
struct UpdateKey {
  UpdateKeyId id{};
  platform::SigningPublicKey public_key{};
};

// The key of a minisign public key line ("RW..."); nullopt for anything else.
[[nodiscard]] std::optional<UpdateKey> ParseUpdateKey(std::string_view text);

// The key id as a number, for an event's code (little-endian, as minisign prints it).
[[nodiscard]] std::int64_t KeyIdCode(const UpdateKeyId& id);

// A key id's code as minisign prints the id: 16 upper-case hexadecimal digits.
[[nodiscard]] std::string KeyIdText(std::int64_t key_id_code);

// What the newest release a PC accepted was signed with, kept between runs.
struct SignedReleaseState {
  UpdateKeyId key_id{};
  std::uint64_t counter = 0;
  std::int64_t signed_at = 0;  // Unix seconds
  platform::Blake2b512Digest header_digest{};
};

// The trusted comment of a verified signature.
struct SignedRelease {
  UpdateKeyId key_id{};
  std::string token;
  std::uint64_t counter = 0;
  std::int64_t signed_at = 0;  // Unix seconds
  std::int64_t expires = 0;    // Unix seconds
  platform::Blake2b512Digest header_digest{};
};

// Why a signature file was refused: the step of its event, and its code.
enum class SignatureRefusal : std::uint32_t {
  kNone = 0,
  kMalformed = 3,     // code: the check that failed (ListSignatureCheck)
  kUntrustedKey = 4,  // code: KeyIdCode of the file's key id
  kBadSignature = 5,  // code: 1 the header's signature, 2 the trusted comment's
  kBadComment = 6,    // code: the field that failed (1 the format word, 2 token ... 5 expires)
  kOtherToken = 7,    // code: 0
  kRollback = 8,      // code: the file's counter
  kExpired = 9,       // code: the expiry
};

struct SignatureVerdict {
  SignatureRefusal refusal = SignatureRefusal::kNone;
  std::int64_t code = 0;
  SignedRelease release;  // set when refusal is kNone
};

// What else the verdict depends on: the keys trusted (at most four), the release's status token,
// the build's minimum counter, the state of the last release accepted (ignored when its key is
// no longer trusted) and the clock, read once.
struct SignatureContext {
  std::span<const UpdateKey> keys;
  std::string_view token;
  std::uint64_t minimum_counter = 1;
  std::optional<SignedReleaseState> state;
  std::int64_t now = 0;  // Unix seconds
};

// Verifies `signature_file` over the header list's bytes `header`. The key is found by the file's
// key id (never by trying each key), both signatures are verified before the trusted comment is
// read, then: the token must be the context's; the counter at least max(minimum, state's), and
// equal to the state's only over the same header (a re-signing); and max(now, state's signed
// time) before the expiry, so a clock set back keeps refusing what expired.
[[nodiscard]] SignatureVerdict VerifyListSignature(std::string_view header,
                                                   std::string_view signature_file,
                                                   const SignatureContext& context);

}  // namespace bootrelay
