// The settings of a program: where its server is and which extra CA it trusts.
//
// Defaults come from the build (CMake cache variables TV_SERVER_HOST, TV_SERVER_PORT,
// TV_EXTRA_CA_FILE). Overrides come only from the settings file beside the executable,
// "<executable stem>.settings" (e.g. Bootrelay.settings), which is as trusted as the executable
// itself. Nothing is read from environment variables, the user's profile or the current
// directory: an elevated program must not let a user choose the server it downloads code from.
// There is no setting that turns certificate validation off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace platform {

struct ProgramSettings {
  std::string server_host;           // DNS name or IP literal, ASCII
  std::uint16_t server_port = 443;   // 1-65535
  std::filesystem::path extra_ca_file;  // absolute, or empty for none
  // The keys that sign update lists (minisign public key lines, "RW..."); empty for none.
  std::vector<std::string> update_keys;
  std::filesystem::path source_file;    // the settings file read; empty when the build's stand
};

// True where HttpClientOptions::extra_ca_file is used (POSIX): there a settings file that names
// an extra CA file must name one that can be read.
#ifdef _WIN32
inline constexpr bool kExtraCaFileHonoured = false;
#else
inline constexpr bool kExtraCaFileHonoured = true;
#endif

// The build's defaults.
ProgramSettings DefaultProgramSettings();

// Applies the settings text to `settings`. Format: UTF-8 lines "key = value" (spaces around
// either side ignored), blank lines and lines starting with '#' ignored, LF or CR LF. Keys:
//   server_host    letters, digits, '.', '-', or an IPv6 literal in brackets; 1-253 characters
//   server_port    decimal 1-65535
//   extra_ca_file  an absolute path, not inside the TRL or TEMP folder of `base_directory` (the
//                  program folder: ordinary users can write those two); empty for none. Checked
//                  on every platform, used on POSIX only: Windows trusts the machine's root store
//                  (HttpClientOptions::extra_ca_file). With `ca_files` given, the file must
//                  also be a regular file (or a link to one) that can be opened for reading.
//   update_keys    1 to 4 minisign public keys ("RW...", Base64 of "Ed", an 8-byte key id and a
//                  32-byte Ed25519 key), separated by ','; they replace the build's. An empty
//                  value fails, so a build that checks signatures cannot be set not to.
// An unknown or repeated key, a line without '=', or a bad value fails with a reason naming the
// line, and leaves `settings` unchanged.
[[nodiscard]] bool ParseProgramSettings(std::string_view text,
                                        const std::filesystem::path& base_directory,
                                        ProgramSettings* settings, std::string* reason,
                                        FileSystem* ca_files = nullptr);

// The settings file of an executable: beside it, named after its stem with ".settings".
std::filesystem::path SettingsFilePath(const std::filesystem::path& executable_path);

// Defaults, then the settings file beside `executable_path` when it exists. A missing file is not
// an error; a file that cannot be read or parsed is, and `settings` keeps the defaults. Files
// above 64 KiB are refused. Where kExtraCaFileHonoured, an extra_ca_file that cannot be read is a
// bad value of its line. A failure's `error` text is "<path>: <reason>"; its code is the failed
// file call's, kErrorAccessDenied for a folder or link, kErrorFileTooLarge, or kErrorInvalidData
// for a text that is not valid settings.
[[nodiscard]] bool LoadProgramSettings(FileSystem& file_system,
                                       const std::filesystem::path& executable_path,
                                       ProgramSettings* settings, Error* error);

}  // namespace platform
