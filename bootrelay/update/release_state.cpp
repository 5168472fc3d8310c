#include "bootrelay/update/release_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>

namespace bootrelay {
namespace {

constexpr std::string_view kFormat = "tvstate1";
constexpr std::size_t kMaxStateBytes = 4096;

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Lower-case hexadecimal of exactly `out.size()` bytes.
bool FromHex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// A decimal number without sign or leading zeros, at most INT64_MAX.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value;
}

// Takes "<name>=<value>" and the space after it off the front of `text`.
std::optional<std::string_view> Field(std::string_view* text, std::string_view name) {
  if (!text->starts_with(name) || text->size() <= name.size() || (*text)[name.size()] != '=') {
    return std::nullopt;
  }
  text->remove_prefix(name.size() + 1);
  const std::size_t end = std::min(text->find(' '), text->size());
  const std::string_view value = text->substr(0, end);
  text->remove_prefix(end == text->size() ? end : end + 1);
  return value;
}

}  // namespace

std::string FormatReleaseState(const SignedReleaseState& state) {
  return std::string(kFormat) + " key=" + Hex(state.key_id) +
         " counter=" + std::to_string(state.counter) +
         " signed=" + std::to_string(state.signed_at) + " header=" + Hex(state.header_digest) +
         "\n";
}

std::optional<SignedReleaseState> ParseReleaseState(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  const std::string_view original = text;
  if (!text.starts_with(kFormat) || text.substr(kFormat.size(), 1) != " ") return std::nullopt;
  text.remove_prefix(kFormat.size() + 1);
  SignedReleaseState state;
  const auto key = Field(&text, "key");
  const auto counter = Field(&text, "counter");
  const auto signed_at = Field(&text, "signed");
  const auto header = Field(&text, "header");
  if (!key || !counter || !signed_at || !header || !text.empty() || !FromHex(*key, state.key_id) ||
      !FromHex(*header, state.header_digest)) {
    return std::nullopt;
  }
  const auto counter_value = Decimal(*counter);
  const auto signed_value = Decimal(*signed_at);
  if (!counter_value || *counter_value == 0 || !signed_value) return std::nullopt;
  state.counter = *counter_value;
  state.signed_at = static_cast<std::int64_t>(*signed_value);
  // Only the one spelling FormatReleaseState writes: no stray space or second form passes.
  if (FormatReleaseState(state) != std::string(original) + "\n") return std::nullopt;
  return state;
}

bool ReadReleaseState(platform::Directory& folder, const std::filesystem::path& name,
                      std::optional<SignedReleaseState>* state, platform::Error* error) {
  state->reset();
  platform::Error open_error;
  const std::unique_ptr<platform::File> file =
      folder.OpenFile(name, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
                      {.share = platform::kShareRead}, &open_error);
  if (!file) {
    if (open_error.code == platform::kErrorFileNotFound) return true;
    if (error != nullptr) *error = open_error;
    return false;
  }
  std::string text;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    std::size_t read = 0;
    if (!file->Read(buffer, &read, error)) return false;
    if (read == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), read);
    if (text.size() > kMaxStateBytes) {
      return platform::Fail(error, platform::kErrorInvalidData, "the state file is too long");
    }
  }
  *state = ParseReleaseState(text);
  if (!*state) return platform::Fail(error, platform::kErrorInvalidData, "not a state file");
  return true;
}

bool WriteReleaseState(platform::Directory& folder, const std::filesystem::path& name,
                       const SignedReleaseState& state, platform::Error* error) {
  std::filesystem::path part = name;
  part += ".part";
  (void)folder.RemoveFile(part, nullptr);
  std::unique_ptr<platform::File> file =
      folder.OpenFile(part, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew,
                      {.share = platform::kShareNone}, error);
  if (!file) return false;
  const bool written = platform::WriteAll(*file, platform::AsBytes(FormatReleaseState(state)),
                                          error) &&
                       file->Flush(error) && file->Close(error);
  file.reset();
  if (!written || !folder.RenameFile(part, folder, name, error)) {
    (void)folder.RemoveFile(part, nullptr);
    return false;
  }
  return true;
}

}  // namespace bootrelay
