/*
 * Builds the diagnostic log's R and D lines and hands them to the process log, and turns values
 * into sealed Base64 text. Both kinds of record share one prefix, stamped with the process log's
 * clock. LogData writes its value unchanged, so a caller that wants it sealed passes the widened
 * result of SealText. Sealing depends on two process-wide flags that InitialiseSealing sets when a
 * log is opened; until it succeeds, dashes are sealed in place of the value.
 */
#include "bootrelay/log/log_events.h"

#include <array>
#include <atomic>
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
    // Two digits make one byte, high half first: "4f" gives 4 << 4 | 15 = 79.
    key[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return key;
}

constexpr platform::SealingPublicKey kSealingKey = ParseKey(BOOTRELAY_SEALING_PUBLIC_KEY_HEX);
// 64 hex digits and the terminating null make 65.
static_assert(sizeof(BOOTRELAY_SEALING_PUBLIC_KEY_HEX) == 65, "the sealing key is 32 bytes");

// Set by the open that runs the initialiser and cleared again if that fails, so a later open can
// retry.
std::atomic<bool> g_sealing_attempted{false};
std::atomic<bool> g_sealing_ready{false};
std::atomic<internal::SealingInitialiser> g_initialiser{&platform::InitialiseSealingLibrary};

// A record line built in place: an R line always fits, so events allocate nothing.
class RecordLine {
 public:
  // "<kind>,T,L,M,F": the fields every record starts with.
  RecordLine(char16_t kind, std::uint8_t level, EventSource source) {
    text_[size_++] = kind;
    Field(CurrentUnixMs());
    Field(level);
    Field(source.module);
    Field(source.function);
  }

  // Appends "," and the plain decimal form of `value`.
  void Field(std::uint64_t value) {
    text_[size_++] = u',';
    Digits(value);
  }
  void SignedField(std::int64_t value) {
    text_[size_++] = u',';
    if (value < 0) text_[size_++] = u'-';
    // Negating in unsigned arithmetic avoids signed overflow: INT64_MIN becomes 0 - 2^63 modulo
    // 2^64, which is 9223372036854775808.
    Digits(value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
  }

  [[nodiscard]] std::u16string_view view() const { return {text_.data(), size_}; }

 private:
  void Digits(std::uint64_t value) {
    // The largest 64-bit value has 20 digits. They come out last first, so 407 is stored as 7, 0,
    // 4 and copied back in reverse; the do loop gives zero its one digit.
    char16_t digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char16_t>(u'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) text_[size_++] = digits[--count];
  }

  // "R" and six fields: at most 1 + 5 * 21 + 22 characters.
  std::array<char16_t, 128> text_;
  std::size_t size_ = 0;
};

}  // namespace

const platform::SealingPublicKey& SealingKey() { return kSealingKey; }

bool SealingKeyIsTestKey() { return BOOTRELAY_SEALING_KEY_IS_TEST != 0; }

void LogEvent(std::uint8_t level, EventSource source, std::uint32_t step, std::int64_t code) {
  RecordLine line(u'R', level, source);
  line.Field(step);
  line.SignedField(code);
  AppendLogLine(level >= kLevelError, line.view());
}

void LogData(std::uint8_t level, EventSource source, std::uint32_t key, char16_t type, bool flush,
             std::u16string_view value) {
  RecordLine start(u'D', level, source);
  start.Field(key);
  std::u16string line(start.view());
  line += u',';
  line += type;
  line += u',';
  line += value;
  AppendLogLine(flush, line);
}

std::string SealText(std::u16string_view text) {
  const std::optional<std::string> utf8 = platform::Utf16ToUtf8(text);
  if (!utf8) return {};
  return SealBytes(std::span(reinterpret_cast<const std::uint8_t*>(utf8->data()), utf8->size()));
}

std::string SealBytes(std::span<const std::uint8_t> bytes) {
  // Tested before the dashes are substituted, so an empty value stays empty even while the library
  // is not ready.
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

// Both flags have to go: with only the ready flag cleared, the next InitialiseSealing would set it
// again without calling the initialiser.
void ResetSealingStateForTest() {
  g_sealing_attempted.store(false);
  g_sealing_ready.store(false);
}

}  // namespace internal
}  // namespace bootrelay
