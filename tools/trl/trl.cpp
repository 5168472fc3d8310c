/*
 * Turns written diagnostic logs into terminal text and makes or shows the key pair that opens
 * their sealed values. RunTrl passes its arguments to tools::RunCommand with a table of three
 * commands, wrapped so that libsodium is initialised before the command's body runs. Read loads
 * the optional key and the whole log, then gives one line at a time to FormatLogLine, which splits
 * the fields, looks up names and sends type E values through SealedValueText to OpenSealedValue.
 * The returned flags decide the exit status. Code that opens values without going through RunTrl
 * has to call sodium_init first.
 */
#include "tools/trl/trl.h"

#include <sodium.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <vector>

#include "bootrelay/log/event_ids.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "tools/common/secret_file.h"
#include "tools/common/tool_command_line.h"
#include "tools/common/whole_file.h"

namespace trl {
namespace {

namespace fs = std::filesystem;

// RunTrl returns whatever tools::RunCommand returns, so a code from the shared command-line layer
// and one from the commands below must be the same number for the same outcome.
static_assert(kExitOk == tools::kExitOk && kExitUsage == tools::kExitUsage);

constexpr std::string_view kUsage =
    "usage: trl <command> [arguments]\n"
    "\n"
    "Reads Bootrelay's diagnostic logs (\".trl\") and makes the key pair their sealed values are\n"
    "sealed to.\n"
    "\n"
    "commands:\n"
    "  keygen SECRET_FILE [--force]      make a new key pair; print the public key for the build\n"
    "  pubkey SECRET_FILE                print the public key of a key pair made by keygen\n"
    "  read LOG_FILE [--key SECRET_FILE] print the log readably; open sealed values with the key\n"
    "\n"
    "Run \"trl <command> --help\" for one command, \"trl --version\" for the version.\n"
    "\n"
    "Exit status:\n"
    "  0  the command succeeded\n"
    "  1  a file could not be read or written, the log holds lines that are no records or sealed\n"
    "     values that do not open with the key, or the sealing library could not be initialised\n"
    "  2  the command line was not understood\n";

constexpr std::string_view kKeygenUsage =
    "usage: trl keygen SECRET_FILE [--force]\n"
    "\n"
    "Makes a new X25519 key pair for sealed log values. Writes the secret key to SECRET_FILE as "
    "64\n"
    "hex digits; the file is created new and readable by its owner alone (mode 0600). An existing\n"
    "file is never overwritten unless --force is given; it is then replaced in one step once the\n"
    "new key is on the disk. Prints the public key on stdout as the 64 hex digits that the build\n"
    "setting BOOTRELAY_SEALING_PUBLIC_KEY takes:\n"
    "    cmake --preset ... -DBOOTRELAY_SEALING_PUBLIC_KEY=$(trl keygen product.key)\n"
    "The secret key is never printed. Keep SECRET_FILE away from the build and the product.\n"
    "Exit status 0 when written, 1 when not, 2 for a wrong command line.\n";

constexpr std::string_view kPubkeyUsage =
    "usage: trl pubkey SECRET_FILE\n"
    "\n"
    "Prints the public key of the key pair whose secret key `trl keygen` wrote to SECRET_FILE, as\n"
    "the 64 hex digits that the build setting BOOTRELAY_SEALING_PUBLIC_KEY takes:\n"
    "    cmake --preset ... -DBOOTRELAY_SEALING_PUBLIC_KEY=$(trl pubkey product.key)\n"
    "The secret key is never printed.\n"
    "Exit status 0 when printed, 1 when the file cannot be read or is no secret key file, 2 for\n"
    "a wrong command line.\n";

constexpr std::string_view kReadUsage =
    "usage: trl read LOG_FILE [--key SECRET_FILE]\n"
    "\n"
    "Prints a diagnostic log one line per record: the local time with its UTC offset, the level\n"
    "as a word, the module, operation and step by name (numbers in brackets), the code when it is\n"
    "not 0, and for a data record its key and value. Header and trailer lines are printed as they\n"
    "are. Control characters and bytes that are not UTF-8 are shown as escapes, never raw.\n"
    "Without --key a sealed value is shown sealed; with the secret key file that `trl keygen`\n"
    "wrote it is opened, and a value that does not open with that key is shown as\n"
    "<sealed value does not open with this key>.\n"
    "Exit status 0 when every line is a record, header or trailer (and, with --key, every sealed\n"
    "value opened), 1 otherwise or when a file cannot be read, 2 for a wrong command line.\n";

// The size limit LoadKeyPair passes on. A file from keygen has 65 bytes, 64 digits and a line
// feed, so this leaves ample room for the trailing white space that ParseSecretKeyFile accepts.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string Display(const fs::path& path) { return platform::PathToDisplayText(path); }

// True when the whole field is one decimal number that fits Number. An unsigned Number refuses a
// minus sign, and from_chars skips no leading white space. Ignore *value after false: for "12x" it
// already holds 12 when the check for left-over characters fails.
template <typename Number>
bool ParseNumber(std::string_view field, Number* value) {
  if (field.empty() || field.front() == '+') return false;
  const auto [end, status] = std::from_chars(field.data(), field.data() + field.size(), *value);
  return status == std::errc() && end == field.data() + field.size();
}

// Cuts the line at its first count - 1 commas. With 8, "D,0,4,35,17,2,X,a,b" ends in the field
// "a,b", so a data value may hold commas. A line with too few commas gives fewer fields, which the
// caller has to check. The views point into the line's own storage.
std::vector<std::string_view> SplitFields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // The + 1 keeps a place for the last field, which is added after the loop: a count of 7 uses up
  // at most six commas.
  while (fields.size() + 1 < count) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) break;
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(line.substr(start));  // the last field runs to the end of the line
  return fields;
}

// "2026-12-15 23:59:30.123 +09:00" in the clock's time zone at that instant.
std::string LocalTime(std::uint64_t unix_ms, platform::Clock& clock) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  // Asked for the record's own time and not for now, so a log that spans a change of the zone's
  // offset shows the right local time on both sides of it.
  const std::int64_t offset_seconds = clock.UtcOffsetSeconds(unix_ms);
  const std::int64_t local_ms = static_cast<std::int64_t>(unix_ms) + offset_seconds * 1000;
  std::int64_t days = local_ms / kMsPerDay;
  std::int64_t in_day = local_ms % kMsPerDay;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder and a day too
  // late. Unix time 0 at UTC-03:30 is -12,600,000 ms: day 0 with remainder -12,600,000 becomes day
  // -1 with 73,800,000, which is 20:30 on 1969-12-31.
  if (in_day < 0) {
    in_day += kMsPerDay;
    --days;
  }
  const platform::CivilDate date = platform::CivilDateFromDays(days);
  // The sign is printed on its own from offset_seconds, so the minutes must be positive here.
  // Dividing -210 minutes directly would give -3 and -30, and for an offset of less than an hour
  // the zero hours would lose the sign.
  const std::int64_t offset_minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d %c%02d:%02d", date.year,
                date.month, date.day, static_cast<int>(in_day / 3'600'000),
                static_cast<int>(in_day / 60'000 % 60), static_cast<int>(in_day / 1000 % 60),
                static_cast<int>(in_day % 1000), offset_seconds < 0 ? '-' : '+',
                static_cast<int>(offset_minutes / 60), static_cast<int>(offset_minutes % 60));
  return text;
}

// "info " is padded to the width of "error" so that the text after it lines up. Other numbers are
// still shown, because an unknown level does not make the line invalid.
std::string LevelWord(unsigned level) {
  switch (level) {
    case bootrelay::kLevelInfo: return "info ";
    case bootrelay::kLevelError: return "error";
    default: return "level " + std::to_string(level);
  }
}

// "update server / ParseUpdateLists (42/20)"
std::string Source(std::uint32_t module, std::uint32_t function,
                   const bootrelay::EventOperation* operation) {
  const std::string numbers = "(" + std::to_string(module) + "/" + std::to_string(function) + ")";
  if (operation == nullptr) return "unknown operation " + numbers;
  return std::string(operation->module) + " / " + operation->operation + " " + numbers;
}

// The value of a D line with type "E".
std::string SealedValueText(std::string_view value, const KeyPair* keys, ReadableLine* line) {
  // The three early returns leave line->sealed_value false, so an empty value or a failure noted
  // by the writer is not counted by Read as one that did not open. The two markers cannot be
  // confused with sealed text, since Base64 has no parentheses.
  if (value.empty()) return "(empty)";
  if (value == "ERROR(1)") return "ERROR(1) (sealing failed when the log was written)";
  if (value == "ERROR(2)") return "ERROR(2) (Base64 failed when the log was written)";
  // Set before the key is looked at, so that the flag tells what the line holds and `opened` tells
  // what became of it. Read needs the two apart to count failures.
  line->sealed_value = true;
  if (keys == nullptr) return "sealed " + EscapeForTerminal(value);
  const std::optional<std::string> opened = OpenSealedValue(value, *keys);
  if (!opened) return "<sealed value does not open with this key>";
  line->opened = true;
  std::string text = "\"" + EscapeForTerminal(*opened) + "\"";
  // Compares the opened bytes and not `text`, which by now has quotes and escapes added.
  if (*opened == "---") text += " (a stand-in: the sealing library was not ready)";
  return text;
}

// Reads the secret key file; its text is wiped from memory once parsed.
std::optional<KeyPair> LoadKeyPair(platform::FileSystem& files, const fs::path& path,
                                   std::string* failure) {
  // On nullopt *failure holds a message that names the cause, ready to print after "trl: ". On
  // success the returned pair still holds the secret key, and wiping it is left to the caller.
  std::string text;
  std::optional<KeyPair> keys;
  if (tools::ReadWholeFile(files, path, kMaxKeyFileBytes, &text, failure)) {
    keys = ParseSecretKeyFile(text);
    if (!keys) *failure = Display(path) + ": not a secret key file (64 hex digits expected)";
  }
  // Reached on success and on both kinds of failure, since a file that did not parse may still
  // hold most of a key.
  sodium_memzero(text.data(), text.size());
  return keys;
}

// "trl: <what>" and the command's usage on `err`; returns kExitUsage.
int UsageError(std::string_view what, std::string_view usage, std::ostream& err) {
  // Returning the code lets a command end with `return UsageError(...)`. TakeOperand drops it and
  // reports false, for which its callers return kExitUsage themselves.
  err << "trl: " << what << "\n" << usage;
  return kExitUsage;
}

// Takes `arg` as the command's one operand `name`. False, with the reason and `usage` on `err`,
// for an option the command does not know, a second operand, or a name that is not UTF-8 text.
bool TakeOperand(const std::string& arg, std::string_view name, std::string_view usage,
                 std::optional<fs::path>* operand, std::ostream& err) {
  // A lone "-" is taken as a file name, for lack of a second character. A file whose name starts
  // with a dash can be given as "./-name".
  if (arg.size() > 1 && arg.starts_with('-')) {
    UsageError("unknown option \"" + arg + "\"", usage, err);
    return false;
  }
  if (*operand) {
    UsageError("one " + std::string(name) + " only (got \"" + arg + "\" too)", usage, err);
    return false;
  }
  *operand = tools::PathArgument(arg);
  if (!*operand) {
    UsageError(std::string(name) + " must be UTF-8 text", usage, err);
    return false;
  }
  return true;
}

// The arguments are checked to the end before a key is made, so a wrong command line leaves the
// disk untouched. The public key is printed last, once the secret file is in place: a build that
// captures stdout gets nothing when keygen fails.
int Keygen(std::span<const std::string> args, Services& services, std::ostream& out,
           std::ostream& err) {
  std::optional<fs::path> secret_path;
  bool force = false;
  for (const std::string& arg : args) {
    if (arg == "--force") {
      force = true;
    } else if (!TakeOperand(arg, "SECRET_FILE", kKeygenUsage, &secret_path, err)) {
      return kExitUsage;
    }
  }
  if (!secret_path) return UsageError("keygen needs SECRET_FILE", kKeygenUsage, err);

  KeyPair keys;
  crypto_box_keypair(keys.public_key.data(), keys.secret_key.data());
  std::string text = FormatSecretKeyFile(keys);
  // From here the secret lives in `text` alone, which is wiped in turn right after the write and
  // before the result is looked at, so that the failure path is covered too.
  sodium_memzero(keys.secret_key.data(), keys.secret_key.size());
  platform::Error error;
  // Replacing: the new key goes to a file of its own first, so the old one stays until the new
  // one is complete on the disk.
  fs::path written_path = *secret_path;
  // The suffix is added to the full path, so "product.key" becomes "product.key.new" in the same
  // folder and the rename below stays within one directory.
  if (force) written_path += ".new";
  bool ok = tools::CreateOwnerOnlyFile(written_path, text, &error);
  sodium_memzero(text.data(), text.size());
  if (!ok) {
    err << "trl: " << Display(written_path) << ": " << platform::ErrorReason(error);
    // The hint is for a run without --force. With it the option is already given, and the path in
    // the message is the ".new" file.
    if (!force && (error.code == platform::kErrorAlreadyExists ||
                   error.code == platform::kErrorFileExists)) {
      err << "; --force replaces it";
    }
    err << "\n";
    return kExitFailed;
  }
  if (force && !services.files.RenameFile(written_path, *secret_path, /*replace_existing=*/true,
                                          &error)) {
    err << "trl: " << Display(*secret_path) << ": " << platform::ErrorReason(error) << "\n";
    // The reason for the failed rename is printed already, so the outcome of the clean-up is
    // dropped. The file being removed holds a secret key whose public half was not shown to the
    // user.
    platform::Error ignored;
    (void)services.files.RemoveFile(written_path, &ignored);
    return kExitFailed;
  }
  out << platform::DigestToHex(keys.public_key, /*upper_case=*/false) << "\n";
  return kExitOk;
}

// The file holds the secret half alone; ParseSecretKeyFile computes the public half from it. The
// command has no options, so an argument such as "--force" is refused by TakeOperand.
int Pubkey(std::span<const std::string> args, Services& services, std::ostream& out,
           std::ostream& err) {
  std::optional<fs::path> secret_path;
  for (const std::string& arg : args) {
    if (!TakeOperand(arg, "SECRET_FILE", kPubkeyUsage, &secret_path, err)) return kExitUsage;
  }
  if (!secret_path) return UsageError("pubkey needs SECRET_FILE", kPubkeyUsage, err);
  std::string failure;
  std::optional<KeyPair> keys = LoadKeyPair(services.files, *secret_path, &failure);
  if (!keys) {
    err << "trl: " << failure << "\n";
    return kExitFailed;
  }
  // Just the public half is needed from here on, so the secret is cleared before the output.
  sodium_memzero(keys->secret_key.data(), keys->secret_key.size());
  out << platform::DigestToHex(keys->public_key, /*upper_case=*/false) << "\n";
  return kExitOk;
}

// The key is loaded before the log, so a bad key file ends the command with nothing on `out`. A
// bad line does not stop the reading: it is shown and counted, and the counts set the exit status
// at the end.
int Read(std::span<const std::string> args, Services& services, std::ostream& out,
         std::ostream& err) {
  std::optional<fs::path> log_path;
  std::optional<fs::path> key_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (key_path) return UsageError("--key is given twice", kReadUsage, err);
      if (i + 1 == args.size()) return UsageError("--key needs SECRET_FILE", kReadUsage, err);
      // Takes the next argument as it stands, even one that starts with a dash, and moves `i` past
      // it so that the loop does not offer it to TakeOperand as the log file.
      key_path = tools::PathArgument(args[++i]);
      if (!key_path) {
        return UsageError("SECRET_FILE must be UTF-8 text", kReadUsage, err);
      }
    } else if (!TakeOperand(args[i], "LOG_FILE", kReadUsage, &log_path, err)) {
      return kExitUsage;
    }
  }
  if (!log_path) return UsageError("read needs LOG_FILE", kReadUsage, err);

  std::optional<KeyPair> keys;
  std::string failure;
  if (key_path) {
    keys = LoadKeyPair(services.files, *key_path, &failure);
    if (!keys) {
      err << "trl: " << failure << "\n";
      return kExitFailed;
    }
  }
  std::string log;
  // UINT64_MAX sets no practical limit, so the whole log is held in memory. The line views below
  // point into `log`, which must stay unchanged while the loop runs.
  const bool read = tools::ReadWholeFile(services.files, *log_path, UINT64_MAX, &log, &failure);
  if (!read) {
    if (keys) sodium_memzero(keys->secret_key.data(), keys->secret_key.size());
    err << "trl: " << failure << "\n";
    return kExitFailed;
  }

  std::size_t not_records = 0;
  std::size_t not_opened = 0;
  std::size_t line_number = 0;
  // A final line feed leaves start equal to the size and ends the loop without an extra empty
  // line. For "a\nb" the second line has no line feed: end becomes 3 and start 4, which ends it
  // too. An empty log prints nothing and counts as success.
  for (std::size_t start = 0; start < log.size();) {
    ++line_number;
    std::size_t end = log.find('\n', start);
    const bool complete = end != std::string::npos;
    if (!complete) end = log.size();
    // The line feed alone is cut off. A carriage return before it would stay in the last field,
    // and an R line would then fail as not a record.
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    const ReadableLine readable = FormatLogLine(line, services.clock, keys ? &*keys : nullptr);
    // A record's text was escaped field by field while it was built; the other branches show raw
    // bytes and must escape them here. Lines starting with "#" are accepted whatever follows, and
    // neither they nor empty lines affect the exit status.
    if (readable.is_record) {
      out << readable.text;
    } else if (line.starts_with("#")) {
      out << EscapeForTerminal(line);
    } else if (line.empty()) {
      out << "(an empty line: a record whose text was not valid UTF-16)";
    } else {
      ++not_records;
      out << "line " << line_number << " is not a record: " << EscapeForTerminal(line);
    }
    // A missing line feed is only remarked on. Whether the piece of a line counts as a failure
    // depends on whether it still parses.
    if (!complete) out << " (the line has no line feed: the log was cut short)";
    out << "\n";
    // Without a key nothing was tried, so values left sealed are no failure.
    if (keys && readable.sealed_value && !readable.opened) ++not_opened;
  }
  if (keys) sodium_memzero(keys->secret_key.data(), keys->secret_key.size());

  if (not_records > 0) {
    err << "trl: " << Display(*log_path) << ": " << not_records
        << (not_records == 1 ? " line is" : " lines are") << " not a record of the log format\n";
  }
  // not_opened rises only when a key was loaded, so key_path is set when it is read here.
  if (not_opened > 0) {
    err << "trl: " << Display(*log_path) << ": " << not_opened
        << (not_opened == 1 ? " sealed value does" : " sealed values do")
        << " not open with the key in " << Display(*key_path) << "\n";
  }
  return not_records == 0 && not_opened == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::string FormatSecretKeyFile(const KeyPair& keys) {
  return platform::DigestToHex(keys.secret_key, /*upper_case=*/false) + "\n";
}

// Accepts digits of either case, though keygen writes lower case. With no set of characters to
// ignore, a space or colon between digits is refused. The public key is computed last, so it is
// filled in only from a full 32-byte secret.
std::optional<KeyPair> ParseSecretKeyFile(std::string_view text) {
  const std::string_view hex = platform::TrimTrailingWhiteSpace(text);
  KeyPair keys;
  std::size_t length = 0;
  if (hex.size() != 64 ||
      sodium_hex2bin(keys.secret_key.data(), keys.secret_key.size(), hex.data(), hex.size(),
                     nullptr, &length, nullptr) != 0 ||
      length != keys.secret_key.size() ||
      crypto_scalarmult_base(keys.public_key.data(), keys.secret_key.data()) != 0) {
    // Decoding may have stored part of a key before it failed, so the buffer is cleared on this
    // path as well.
    sodium_memzero(keys.secret_key.data(), keys.secret_key.size());
    return std::nullopt;
  }
  return keys;
}

std::optional<std::string> OpenSealedValue(std::string_view sealed, const KeyPair& keys) {
  // Base64 decodes to fewer bytes than it has characters, so the length of the text is always
  // enough room.
  std::vector<unsigned char> box(sealed.size());
  std::size_t box_length = 0;
  const char* end = nullptr;
  // Because `end` is passed, the decoder stops at a foreign character and still reports success,
  // so the check that it reached the end is what refuses trailing text. The minimum length keeps
  // the subtraction below from wrapping round; a box of exactly that length is valid and holds an
  // empty message.
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr,
                        &box_length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != sealed.data() + sealed.size() || box_length < crypto_box_SEALBYTES) {
    return std::nullopt;
  }
  std::string message(box_length - crypto_box_SEALBYTES, '\0');
  // Opening needs the public key too, because the nonce is derived from it. The call also
  // authenticates the box, so a changed byte or another key gives an error and not garbled text.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(message.data()), box.data(),
                           box_length, keys.public_key.data(), keys.secret_key.data()) != 0) {
    return std::nullopt;
  }
  return message;
}

std::string EscapeForTerminal(std::string_view bytes) {
  std::string text;
  auto escape = [&text](unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    text += escaped;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        // Backslash and quote are escaped so that the output can be read only one way: a value
        // holding the four characters \x09 is shown as \\x09, while a real tab is shown as \x09.
        escape(byte);
      } else if (byte == '\\' || byte == '"') {
        text += '\\';
        text += static_cast<char>(byte);
      } else {
        text += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked strictly; C1 controls (U+0080-U+009F) are escaped too.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    // Empty when the byte cannot start a sequence (0x80 to 0xBF give length 0) or when the text
    // ends before the sequence does. Both then go the way of undecodable bytes.
    const std::string_view sequence =
        length != 0 && i + length <= bytes.size() ? bytes.substr(i, length) : std::string_view();
    const std::optional<std::u16string> decoded =
        sequence.empty() ? std::nullopt : platform::Utf8ToUtf16(sequence);
    // A valid sequence of two or more bytes stands for U+0080 or above, so a single unit below
    // 0xA0 is exactly a C1 control. The bytes C2 85 decode to U+0085 and come out as \xc2\x85.
    if (!decoded || (decoded->size() == 1 && (*decoded)[0] < 0xA0)) {
      if (decoded) {
        for (const char c : sequence) escape(static_cast<unsigned char>(c));
        i += length;
      } else {
        // Moves on by one byte only, so that good text straight after a bad byte is kept: in E6
        // followed by "a", just the E6 is escaped.
        escape(byte);
        ++i;
      }
      continue;
    }
    text += sequence;
    i += length;
  }
  return text;
}

// The text is built aside and stored at the end, so a return on the way gives an empty, non-record
// result. Nothing can fail after SealedValueText, so its flags are set for records only. Unknown
// operation, step or key numbers do not fail the line; it is shown with the bare numbers.
ReadableLine FormatLogLine(std::string_view line, platform::Clock& clock, const KeyPair* keys) {
  ReadableLine readable;
  const bool event = line.starts_with("R,");
  if (!event && !line.starts_with("D,")) return readable;
  const std::vector<std::string_view> fields = SplitFields(line, event ? 7 : 8);
  std::uint64_t time = 0;
  unsigned level = 0;
  std::uint32_t module = 0;
  std::uint32_t function = 0;
  std::uint32_t number = 0;  // step or key
  // The last field is not checked here. "R,0,2,42,16,1,0,9" passes with seven fields, the last
  // being "0,9", and is refused when the code is parsed.
  if (fields.size() != (event ? 7u : 8u) || !ParseNumber(fields[1], &time) ||
      !ParseNumber(fields[2], &level) || level > 255 || !ParseNumber(fields[3], &module) ||
      !ParseNumber(fields[4], &function) || !ParseNumber(fields[5], &number)) {
    return readable;
  }
  const bootrelay::EventOperation* operation = bootrelay::FindEventOperation(module, function);
  std::string text =
      LocalTime(time, clock) + "  " + LevelWord(level) + "  " + Source(module, function, operation);
  if (event) {
    std::int64_t code = 0;
    if (!ParseNumber(fields[6], &code)) return readable;
    text += " step " + std::to_string(number);
    if (const char* name = operation ? bootrelay::FindStepName(*operation, number) : nullptr) {
      text += std::string(": ") + name;
    }
    if (code != 0) text += ", code " + std::to_string(code);
  } else {
    // A type is exactly one character, so "EE" and an empty type make the line no record.
    if (fields[6].size() != 1) return readable;
    text += " data " + std::to_string(number);
    if (const char* name =
            operation ? bootrelay::FindEventName(operation->data_keys, number) : nullptr) {
      text += std::string(" (") + name + ")";
    }
    text += ": ";
    if (fields[6] == "E") {
      text += SealedValueText(fields[7], keys, &readable);
    } else {
      text += "type " + EscapeForTerminal(fields[6]) + " \"" + EscapeForTerminal(fields[7]) + "\"";
    }
  }
  readable.text = std::move(text);
  readable.is_record = true;
  return readable;
}

int RunTrl(std::span<const std::string> args, Services& services, std::ostream& out,
           std::ostream& err) {
  // Every command seals or opens; the library is initialised once a command is to run.
  const auto with_sodium = [&](auto run) {
    // `run` is copied because it is a parameter that is gone once the wrapper is returned. The
    // other captures are references, which is enough since the commands run before RunTrl returns.
    return [&, run](std::span<const std::string> rest) {
      // sodium_init gives 1 when the library is ready already, so only a negative result is a
      // failure and repeated runs in one process work.
      if (sodium_init() < 0) {
        err << "trl: the sealing library cannot be initialised\n";
        return kExitFailed;
      }
      return run(rest, services, out, err);
    };
  };
  const tools::Command commands[] = {{"keygen", kKeygenUsage, with_sodium(Keygen)},
                                     {"pubkey", kPubkeyUsage, with_sodium(Pubkey)},
                                     {"read", kReadUsage, with_sodium(Read)}};
  return tools::RunCommand("trl", kUsage, commands, args, out, err);
}

}  // namespace trl
