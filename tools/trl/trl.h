// trl: the diagnostic log's reader and the sealing key's generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace trl {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file could not be read or written, or the log has
                                       // lines that are no records or values that do not open
inline constexpr int kExitUsage = 2;

// An X25519 key pair for sealed boxes. The secret half never leaves the process but for the
// secret key file that keygen writes.
struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> secret_key{};
};

// The secret key file's text: the secret key as 64 lower-case hex digits and a line feed.
[[nodiscard]] std::string FormatSecretKeyFile(const KeyPair& keys);
// The key pair of a secret key file's text (64 hex digits, trailing white space allowed);
// nullopt when it is not one.
[[nodiscard]] std::optional<KeyPair> ParseSecretKeyFile(std::string_view text);

// What a sealed value opens to with `keys`: its UTF-8 bytes, or nullopt when it is no Base64 of a
// sealed box to that key (tampered with, cut short, or sealed to another key).
[[nodiscard]] std::optional<std::string> OpenSealedValue(std::string_view sealed,
                                                         const KeyPair& keys);

// Text for a terminal: valid UTF-8 kept, except control characters (C0, DEL, C1); those, bytes
// that are not UTF-8, '\' and '"' are written as escapes (\xNN, \\, \").
[[nodiscard]] std::string EscapeForTerminal(std::string_view bytes);

// One log line made readable ("" for a line that is not a record): the local time with its UTC
// offset, the level as a word, the module, operation and step by name, and for a D line its
// value (opened with `keys` when given).
struct ReadableLine {
  std::string text;
  bool is_record = false;        // an R or D line of the format
  bool sealed_value = false;     // a D line with a sealed value
  bool opened = false;           // ... that opened with the key
};
[[nodiscard]] ReadableLine FormatLogLine(std::string_view line, platform::Clock& clock,
                                         const KeyPair* keys);

struct Services {
  platform::FileSystem& files;
  platform::Clock& clock;  // for the local time zone of the times shown
};

// Runs one command line (without the program name). Normal output goes to `out`, diagnostics to
// `err`; returns the exit code.
int RunTrl(std::span<const std::string> args, Services& services, std::ostream& out,
           std::ostream& err);

}  // namespace trl
