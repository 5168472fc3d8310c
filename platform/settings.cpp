#include "platform/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace platform {
namespace {

constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024;

// Checks characters only and resolves nothing: "[::1]" passes through the bracket branch, while
// "::1" without brackets fails on its colons.
bool IsValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           std::all_of(inner.begin(), inner.end(), [](char c) {
             // The cast matters because isxdigit is undefined for a negative char, which a
             // non-ASCII byte can be.
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
  // Five digits reach at most 99999, so `value` cannot overflow before the range check. Leading
  // zeros count towards the five: "00443" is 443, "000443" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Folds A to Z only, independent of the locale; other letters keep their case.
std::u16string AsciiLower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// The elements of a lexically normalised path as lower-case UTF-16 (letter case does not name
// another file on Windows), without the empty element of a trailing separator.
std::optional<std::vector<std::u16string>> FoldedElements(const std::filesystem::path& path) {
  std::vector<std::u16string> elements;
  // Normalising works on the text without asking the disk: "/x/certs/../TEMP/ca.pem" becomes "/",
  // "x", "temp", "ca.pem".
  for (const std::filesystem::path& element : path.lexically_normal()) {
    const std::optional<std::u16string> text = PathToUtf16(element);
    if (!text) return std::nullopt;
    if (!text->empty()) elements.push_back(AsciiLower(*text));
  }
  return elements;
}

// True when `path` names something in "<program folder>/TRL" or "<program folder>/TEMP" (or one
// of those folders), compared lexically. Ordinary users can write both, so nothing that decides
// what the programs trust may come from there.
bool IsInUserWritableFolder(const std::filesystem::path& path,
                            const std::filesystem::path& program_folder) {
  const auto inner = FoldedElements(path);
  const auto outer = FoldedElements(program_folder);
  // A path that cannot be converted counts as inside, so the caller refuses it.
  if (!inner || !outer) return true;
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // `inner`, and it guarantees the element read below. With program folder "/x", "/x/TRL/ca.pem"
  // has "trl" at index 2.
  if (inner->size() <= outer->size() ||
      !std::equal(outer->begin(), outer->end(), inner->begin())) {
    return false;
  }
  const std::u16string& first = (*inner)[outer->size()];
  return first == u"trl" || first == u"temp";
}

// Why `path` cannot serve as a file of CA certificates; empty when it can be opened for reading
// and is a regular file, directly or through links.
std::string UnreadableFileReason(FileSystem& files, const std::filesystem::path& path) {
  Error error;
  FileInfo info;
  if (!files.GetFileInfo(path, &info, &error)) return ErrorReason(error);
  if ((info.attributes & kAttributeDirectory) != 0) return "is a folder";
  // Checked before opening: opening a FIFO for reading would wait for a writer.
  if ((info.attributes & kAttributeDevice) != 0) return "is not a regular file";
  std::unique_ptr<File> file = files.OpenFile(path, FileAccess::kRead,
                                              FileDisposition::kOpenExisting,
                                              FileOpenOptions{.share = kShareAll}, &error);
  // This query goes to the opened file, not to the path, so a link is judged by the file it led
  // to.
  if (!file || !file->GetInfo(&info, &error)) return ErrorReason(error);
  if (!IsRegularFile(info)) return "is not a regular file";
  return {};
}

// Returns false in every case, so a caller can report and fail in one statement; a null `reason`
// just drops the text.
bool LineFail(std::string* reason, std::size_t line_number, const std::string& what) {
  if (reason != nullptr) *reason = "line " + std::to_string(line_number) + ": " + what;
  return false;
}

// A minisign public key line: Base64 of "Ed", an 8-byte key id and a 32-byte Ed25519 key. Those
// 42 bytes are 56 characters without padding, every text of that length is the one canonical
// text of its bytes, and "Ed" makes it start with "RW" and a third character of Q, R, S or T. Told
// by its text alone, so a program that reads these settings need not carry the cryptography.
bool IsMinisignPublicKey(std::string_view key) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.size() == 56 && key.starts_with("RW") &&
         std::string_view("QRST").find(key[2]) != std::string_view::npos &&
         key.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// 1 to 4 different minisign public key lines, separated by ',' (spaces around each ignored).
bool ParseUpdateKeys(std::string_view value, std::vector<std::string>* keys) {
  constexpr std::size_t kMaxKeys = 4;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view key = TrimWhiteSpace(value.substr(0, comma));
    if (!IsMinisignPublicKey(key) || std::find(keys->begin(), keys->end(), key) != keys->end() ||
        keys->size() == kMaxKeys) {
      return false;
    }
    keys->emplace_back(key);
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

ProgramSettings DefaultProgramSettings() {
  // `source_file` stays empty, which marks settings that no file has changed.
  ProgramSettings settings;
  settings.server_host = TV_SERVER_HOST;
  settings.server_port = static_cast<std::uint16_t>(TV_SERVER_PORT);
  settings.extra_ca_file = std::filesystem::path(TV_EXTRA_CA_FILE);
  return settings;
}

bool ParseProgramSettings(std::string_view text, const std::filesystem::path& base_directory,
                          ProgramSettings* settings, std::string* reason,
                          FileSystem* ca_files) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ProgramSettings result = *settings;
  std::vector<std::string> seen;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    const std::string_view line = TrimWhiteSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      return LineFail(reason, line_number, "contains a NUL byte");
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return LineFail(reason, line_number, "expected key = value");
    }
    const std::string key(TrimWhiteSpace(line.substr(0, equals)));
    const std::string_view value = TrimWhiteSpace(line.substr(equals + 1));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return LineFail(reason, line_number, "repeated key \"" + key + "\"");
    }
    seen.push_back(key);
    if (key == "server_host") {
      if (!IsValidHost(value)) {
        return LineFail(reason, line_number,
                        "server_host must be a host name or an IP address literal");
      }
      result.server_host = std::string(value);
    } else if (key == "server_port") {
      if (!ParsePort(value, &result.server_port)) {
        return LineFail(reason, line_number, "server_port must be a number from 1 to 65535");
      }
    } else if (key == "extra_ca_file") {
      std::filesystem::path path;
      if (!value.empty()) {
        const std::optional<std::u16string> wide = Utf8ToUtf16(value);
        std::optional<std::filesystem::path> parsed;
        if (wide) parsed = PathFromUtf16(*wide);
        if (!parsed || !parsed->is_absolute() ||
            IsInUserWritableFolder(*parsed, base_directory)) {
          return LineFail(reason, line_number,
                          "extra_ca_file must be an absolute path outside the TRL and TEMP "
                          "folders");
        }
        path = *parsed;
        if (ca_files != nullptr) {
          const std::string unreadable = UnreadableFileReason(*ca_files, path);
          if (!unreadable.empty()) {
            return LineFail(reason, line_number,
                            "extra_ca_file " + PathToDisplayText(path) + ": " + unreadable);
          }
        }
      }
      result.extra_ca_file = path;
    } else if (key == "update_keys") {
      std::vector<std::string> keys;
      if (!ParseUpdateKeys(value, &keys)) {
        return LineFail(reason, line_number,
                        "update_keys must be 1 to 4 different minisign public keys, separated "
                        "by ','");
      }
      result.update_keys = std::move(keys);
    } else {
      return LineFail(reason, line_number, "unknown key \"" + key + "\"");
    }
  }
  *settings = std::move(result);
  return true;
}

std::filesystem::path SettingsFilePath(const std::filesystem::path& executable_path) {
  // Appended in the path's own character type: a narrow stem would go through the ANSI code
  // page on Windows.
  std::filesystem::path name = executable_path.stem();
  // Joins without a separator, where "/" would add a path element. "tool.v2.exe" gives
  // "tool.v2.settings"; replace_extension on the stem would lose ".v2".
  name += ".settings";
  return executable_path.parent_path() / name;
}

bool LoadProgramSettings(FileSystem& file_system, const std::filesystem::path& executable_path,
                         ProgramSettings* settings, Error* error) {
  *settings = DefaultProgramSettings();
  const std::filesystem::path path = SettingsFilePath(executable_path);
  const auto refuse = [&](std::uint32_t code, const std::string& why) {
    return Fail(error, code, PathToDisplayText(path) + ": " + why);
  };
  Error failure;
  FileInfo info;
  if (!file_system.GetFileInfo(path, &info, &failure)) {
    if (failure.code == kErrorFileNotFound || failure.code == kErrorPathNotFound) return true;
    return refuse(failure.code, ErrorReason(failure));
  }
  // Windows refuses to open a folder as a file with access denied.
  if ((info.attributes & (kAttributeDirectory | kAttributeReparsePoint)) != 0) {
    return refuse(kErrorAccessDenied, "not a regular file");
  }
  if (info.size > kMaxSettingsFileBytes) return refuse(kErrorFileTooLarge, "larger than 64 KiB");
  std::unique_ptr<File> file =
      file_system.OpenFile(path, FileAccess::kRead, FileDisposition::kOpenExisting,
                           FileOpenOptions{.share = kShareAll}, &failure);
  if (!file) return refuse(failure.code, ErrorReason(failure));
  std::string text;
  std::array<std::uint8_t, 4096> block{};
  while (true) {
    std::size_t read = 0;
    if (!file->Read(block, &read, &failure)) return refuse(failure.code, ErrorReason(failure));
    if (read == 0) break;
    text.append(reinterpret_cast<const char*>(block.data()), read);
    if (text.size() > kMaxSettingsFileBytes) {
      return refuse(kErrorFileTooLarge, "larger than 64 KiB");
    }
  }
  std::string parse_reason;
  if (!ParseProgramSettings(text, path.parent_path(), settings, &parse_reason,
                            kExtraCaFileHonoured ? &file_system : nullptr)) {
    *settings = DefaultProgramSettings();
    return refuse(kErrorInvalidData, parse_reason);
  }
  settings->source_file = path;
  return true;
}

}  // namespace platform
