#include "bootrelay/log/log_events.h"

#include <array>
#include <atomic>
#include <charconv>
#include <vector>

#include "bootrelay/log/log_writer.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr std::uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);  // the build checks the setting is hex
}

constexpr platform::SealingPublicKey ParseKey(std::string_view hex) {
  platform::SealingPublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return key;
}

constexpr platform::SealingPublicKey kSealingKey = ParseKey(BOOTRELAY_SEALING_PUBLIC_KEY_HEX);
static_assert(sizeof(BOOTRELAY_SEALING_PUBLIC_KEY_HEX) == 65, "the sealing key is 32 bytes");

std::atomic<bool> g_sealing_attempted{false};
std::atomic<bool> g_sealing_ready{false};
std::atomic<internal::SealingInitialiser> g_initialiser{&platform::InitialiseSealingLibrary};

// Appends "," and the decimal form of `value`.
template <typename Number>
void AppendField(char*& cursor, char* end, Number value) {
  *cursor++ = ',';
  cursor = std::to_chars(cursor, end, value).ptr;
}

// A line of ASCII characters widened to UTF-16, with `tail` (already UTF-16) after it.
std::u16string Widen(std::string_view ascii, std::u16string_view tail = {}) {
  std::u16string line(ascii.size() + tail.size(), u'\0');
  for (std::size_t i = 0; i < ascii.size(); ++i) line[i] = static_cast<unsigned char>(ascii[i]);
  std::copy(tail.begin(), tail.end(), line.begin() + static_cast<std::ptrdiff_t>(ascii.size()));
  return line;
}

}  // namespace

const platform::SealingPublicKey& SealingKey() { return kSealingKey; }

void LogEvent(std::uint8_t level, EventSource source, std::uint32_t step, std::int64_t code) {
  std::array<char, 128> buffer;  // "R" + 6 fields of at most 20 digits and a sign
  char* cursor = buffer.data();
  char* const end = buffer.data() + buffer.size();
  *cursor++ = 'R';
  AppendField(cursor, end, CurrentUnixMs());
  AppendField(cursor, end, static_cast<unsigned>(level));
  AppendField(cursor, end, source.module);
  AppendField(cursor, end, source.function);
  AppendField(cursor, end, step);
  AppendField(cursor, end, code);
  AppendLogLine(level >= kLevelError,
                Widen(std::string_view(buffer.data(), static_cast<std::size_t>(cursor - buffer.data()))));
}

void LogData(std::uint8_t level, EventSource source, std::uint32_t key, char16_t type, bool flush,
             std::u16string_view value) {
  std::array<char, 128> buffer;
  char* cursor = buffer.data();
  char* const end = buffer.data() + buffer.size();
  *cursor++ = 'D';
  AppendField(cursor, end, CurrentUnixMs());
  AppendField(cursor, end, static_cast<unsigned>(level));
  AppendField(cursor, end, source.module);
  AppendField(cursor, end, source.function);
  AppendField(cursor, end, key);
  *cursor++ = ',';
  std::u16string line =
      Widen(std::string_view(buffer.data(), static_cast<std::size_t>(cursor - buffer.data())));
  line += type;
  line += u',';
  line += value;
  AppendLogLine(flush, std::move(line));
}

std::string SealText(std::u16string_view text) {
  const std::optional<std::string> utf8 = platform::Utf16ToUtf8(text);
  if (!utf8) return {};
  return SealBytes(std::span(reinterpret_cast<const std::uint8_t*>(utf8->data()), utf8->size()));
}

std::string SealBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  static constexpr std::uint8_t kUnreadable[] = {'-', '-', '-'};
  if (!g_sealing_ready.load()) bytes = kUnreadable;
  std::vector<std::uint8_t> sealed;
  if (platform::SealToPublicKey(bytes, kSealingKey, &sealed) != 0) return "ERROR(1)";
  std::string text = platform::Base64Encode(sealed);
  if (text.empty()) return "ERROR(2)";
  return text;
}

void InitialiseSealing() {
  bool expected = false;
  if (!g_sealing_attempted.compare_exchange_strong(expected, true)) {
    g_sealing_ready.exchange(true);  // an earlier open initialised the library
    return;
  }
  if (g_initialiser.load()() >= 0) {
    g_sealing_ready.exchange(true);
  } else {
    g_sealing_attempted.store(false);  // the next open tries again
  }
}

namespace internal {

void SetSealingInitialiserForTest(SealingInitialiser initialiser) {
  g_initialiser.store(initialiser != nullptr ? initialiser : &platform::InitialiseSealingLibrary);
}

void ResetSealingStateForTest() {
  g_sealing_attempted.store(false);
  g_sealing_ready.store(false);
}

}  // namespace internal
}  // namespace bootrelay
