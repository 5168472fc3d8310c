// The served layout of a release and the two update lists that name its files, as mkupdate
// writes them and Bootrelay reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace mkupdate {

// The token a release is published under when none is given (the reference server's default).
inline constexpr std::string_view kDefaultToken = "REL0001";

// Names of the served layout: the two lists at the top, the release's files below "data/".
inline constexpr std::string_view kHeaderListName = "updHeader.dat";
inline constexpr std::string_view kFilesListName = "updFiles.dat";
inline constexpr std::string_view kDataFolderName = "data";
inline constexpr std::string_view kSecondStageName = "Relaymain.exe";

// One published file.
struct ReleaseFile {
  std::string path;             // relative, '/' separated, UTF-8
  std::string sha256;           // 64 upper-case hex digits
  std::uint64_t size = 0;       // bytes
  platform::FileTime time = 0;  // last-write time, 100-ns ticks since 1601-01-01 UTC
};

// The files list: per file "SHA256,SIZE,TOKEN,TIME,PATH" and CR LF, ordered by the paths' bytes.
// The token fills the field that the updater does not interpret, so the list names its release.
[[nodiscard]] std::string FormatFilesList(std::span<const ReleaseFile> files,
                                          std::string_view token);

// The header list: "TOKEN,COUNT,SHA256" and CR LF, with the files list's SHA-256 in upper case.
[[nodiscard]] std::string FormatHeaderList(std::string_view token, std::size_t count,
                                           std::string_view files_list_sha256);

// Why a relative path ('/' separated) may not be published, or empty when it may: every name
// must be a plain file name on Windows (no control character, none of \ : * ? " < > |, no name
// ending in '.' or ' ', no device name such as CON or "com1.txt"), which is the rule the updater
// applies to every path of a files list.
[[nodiscard]] std::string WhyPathIsRefused(std::string_view path);

// True for a token that can stand in a list field and a download path: 1 to 64 printable ASCII
// characters, none of , / \ and no space.
[[nodiscard]] bool IsValidToken(std::string_view token);

}  // namespace mkupdate
