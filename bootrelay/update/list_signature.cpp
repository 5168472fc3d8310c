#include "bootrelay/update/list_signature.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/file_system.h"

namespace bootrelay {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxCommentBytes = 1024;
constexpr std::int64_t kMaxValiditySeconds = 366LL * 24 * 60 * 60;
constexpr std::size_t kMaxTokenBytes = 64;

// The checks of the file's form, in order; a refusal's code names the first that failed.
enum Check : std::int64_t {
  kFourLines = 1,           // four lines, each ending in LF (CR LF taken too)
  kUntrustedComment = 2,    // "untrusted comment: ", at most 1024 bytes after it
  kSignatureLine = 3,       // Base64 of 2 + 8 + 64 bytes
  kPrehashed = 4,           // the algorithm is "ED" (BLAKE2b-512 prehashed)
  kTrustedComment = 5,      // "trusted comment: ", at most 1024 bytes after it
  kGlobalSignatureLine = 6  // Base64 of 64 bytes
};

// The comment's fields, in order; a refusal's code names the first that failed.
enum Field : std::int64_t { kFormat = 1, kToken = 2, kCounter = 3, kSigned = 4, kExpires = 5 };

SignatureVerdict Refuse(SignatureRefusal refusal, std::int64_t code) {
  SignatureVerdict verdict;
  verdict.refusal = refusal;
  verdict.code = code;
  return verdict;
}

// The file's four lines without their line ends; false unless there are exactly four.
bool SplitLines(std::string_view file, std::array<std::string_view, 4>* lines) {
  for (std::string_view& line : *lines) {
    const std::size_t end = file.find('\n');
    if (end == std::string_view::npos) return false;
    line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    file.remove_prefix(end + 1);
  }
  return file.empty();
}

// A decimal number without sign or leading zeros, at most `limit`.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t limit) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

// A token as the release tool writes it: 1 to 64 printable ASCII bytes, none of , / \.
bool IsToken(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenBytes) return false;
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E || c == ',' || c == '/' || c == '\\') return false;
  }
  return true;
}

// Takes "<name>=<value>" and the space after it (none after the last) off the front of `text`.
std::optional<std::string_view> TakeField(std::string_view* text, std::string_view name,
                                          bool last) {
  if (!text->starts_with(name) || text->substr(name.size()).empty() ||
      (*text)[name.size()] != '=') {
    return std::nullopt;
  }
  text->remove_prefix(name.size() + 1);
  const std::size_t end = last ? text->size() : text->find(' ');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text->substr(0, end);
  text->remove_prefix(last ? end : end + 1);
  if (last && value.find(' ') != std::string_view::npos) return std::nullopt;
  return value;
}

// "tvupd1 token=<T> counter=<N> signed=<S> expires=<E>"; the failing field's number otherwise.
std::int64_t ParseComment(std::string_view comment, SignedRelease* release) {
  constexpr std::string_view kFormatWord = "tvupd1 ";
  if (!comment.starts_with(kFormatWord)) return kFormat;
  comment.remove_prefix(kFormatWord.size());
  const auto token = TakeField(&comment, "token", false);
  if (!token || !IsToken(*token)) return kToken;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(INT64_MAX);
  const auto counter_text = TakeField(&comment, "counter", false);
  const auto counter = counter_text ? ParseDecimal(*counter_text, kMaxSigned) : std::nullopt;
  if (!counter || *counter == 0) return kCounter;
  const auto signed_text = TakeField(&comment, "signed", false);
  const auto signed_at = signed_text ? ParseDecimal(*signed_text, kMaxSigned) : std::nullopt;
  if (!signed_at) return kSigned;
  const auto expires_text = TakeField(&comment, "expires", true);
  const auto expires = expires_text ? ParseDecimal(*expires_text, kMaxSigned) : std::nullopt;
  if (!expires || *expires <= *signed_at ||
      *expires - *signed_at > static_cast<std::uint64_t>(kMaxValiditySeconds)) {
    return kExpires;
  }
  release->token = std::string(*token);
  release->counter = *counter;
  release->signed_at = static_cast<std::int64_t>(*signed_at);
  release->expires = static_cast<std::int64_t>(*expires);
  return 0;
}

const UpdateKey* FindKey(std::span<const UpdateKey> keys, const UpdateKeyId& id) {
  for (const UpdateKey& key : keys) {
    if (key.id == id) return &key;
  }
  return nullptr;
}

}  // namespace

std::optional<UpdateKey> ParseUpdateKey(std::string_view text) {
  const std::optional<std::vector<std::uint8_t>> bytes = platform::Base64Decode(text);
  constexpr std::size_t kSize = 2 + 8 + 32;
  if (!bytes || bytes->size() != kSize || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::nullopt;
  }
  UpdateKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.public_key.data(), bytes->data() + 10, key.public_key.size());
  return key;
}

std::int64_t KeyIdCode(const UpdateKeyId& id) {
  std::uint64_t value = 0;
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  return static_cast<std::int64_t>(value);
}

std::string KeyIdText(std::int64_t key_id_code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto value = static_cast<std::uint64_t>(key_id_code);
  std::string text(16, '0');
  for (std::size_t i = text.size(); i-- > 0; value >>= 4) text[i] = kDigits[value & 0xF];
  return text;
}

SignatureVerdict VerifyListSignature(std::string_view header, std::string_view signature_file,
                                     const SignatureContext& context) {
  std::array<std::string_view, 4> lines;
  if (!SplitLines(signature_file, &lines)) return Refuse(SignatureRefusal::kMalformed, kFourLines);
  if (!lines[0].starts_with(kUntrustedPrefix) ||
      lines[0].size() - kUntrustedPrefix.size() > kMaxCommentBytes) {
    return Refuse(SignatureRefusal::kMalformed, kUntrustedComment);
  }
  const auto signature_line = platform::Base64Decode(lines[1]);
  if (!signature_line || signature_line->size() != 2 + 8 + 64) {
    return Refuse(SignatureRefusal::kMalformed, kSignatureLine);
  }
  if ((*signature_line)[0] != 'E' || (*signature_line)[1] != 'D') {
    return Refuse(SignatureRefusal::kMalformed, kPrehashed);
  }
  if (!lines[2].starts_with(kTrustedPrefix) ||
      lines[2].size() - kTrustedPrefix.size() > kMaxCommentBytes) {
    return Refuse(SignatureRefusal::kMalformed, kTrustedComment);
  }
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  const auto global_line = platform::Base64Decode(lines[3]);
  if (!global_line || global_line->size() != 64) {
    return Refuse(SignatureRefusal::kMalformed, kGlobalSignatureLine);
  }

  UpdateKeyId key_id{};
  std::memcpy(key_id.data(), signature_line->data() + 2, key_id.size());
  const UpdateKey* key = FindKey(context.keys, key_id);
  if (key == nullptr) return Refuse(SignatureRefusal::kUntrustedKey, KeyIdCode(key_id));

  platform::Signature signature{};
  std::memcpy(signature.data(), signature_line->data() + 10, signature.size());
  const platform::Blake2b512Digest digest = platform::Blake2b512Of(platform::AsBytes(header));
  if (!platform::VerifySignature(digest, signature, key->public_key)) {
    return Refuse(SignatureRefusal::kBadSignature, 1);
  }
  // The trusted comment is signed together with the header's signature, so neither can be
  // spliced onto another.
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  platform::Signature global{};
  std::memcpy(global.data(), global_line->data(), global.size());
  if (!platform::VerifySignature(signed_comment, global, key->public_key)) {
    return Refuse(SignatureRefusal::kBadSignature, 2);
  }

  SignatureVerdict verdict;
  SignedRelease& release = verdict.release;
  if (const std::int64_t field = ParseComment(comment, &release); field != 0) {
    return Refuse(SignatureRefusal::kBadComment, field);
  }
  release.key_id = key_id;
  release.header_digest = digest;
  if (release.token != context.token) return Refuse(SignatureRefusal::kOtherToken, 0);

  // What the last accepted release was signed with counts only while its key is trusted: a key
  // revoked after its theft must not leave PCs behind the counter it signed.
  const std::optional<SignedReleaseState> state =
      context.state && FindKey(context.keys, context.state->key_id) != nullptr ? context.state
                                                                              : std::nullopt;
  const std::uint64_t floor =
      state ? std::max(context.minimum_counter, state->counter) : context.minimum_counter;
  const auto counter_code = static_cast<std::int64_t>(release.counter);
  if (release.counter < floor) return Refuse(SignatureRefusal::kRollback, counter_code);
  if (state && release.counter == state->counter && release.header_digest != state->header_digest) {
    return Refuse(SignatureRefusal::kRollback, counter_code);
  }
  const std::int64_t now = state ? std::max(context.now, state->signed_at) : context.now;
  if (now >= release.expires) return Refuse(SignatureRefusal::kExpired, release.expires);
  return verdict;
}

}  // namespace bootrelay
