// The update lists published under each status token: the header list ("updHeader.dat") and the
// files list ("updFiles.dat"), their parser, the local-file comparison and the safe-path rule for
// paths that come from the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/sha256.h"

namespace bootrelay {

// The services the list and file checks use; the caller owns them.
struct FileServices {
  platform::FileSystem& file_system;
  platform::HashProvider& hash_provider;
};

// One line of the files list: "hash,size,any,time,path".
struct FileEntry {
  std::string hash;         // as written; letter case free
  std::uint64_t size = 0;   // bytes
  std::uint64_t time = 0;   // last-write time, 100-ns ticks since 1601-01-01 UTC
  std::string path;         // relative, UTF-8, '/' or '\' separated; passed IsSafeRelativePath
};

struct UpdateLists {
  std::vector<FileEntry> entries;  // in file order
  std::string files_hash;          // header field 3: SHA-256 of the files list
  std::int32_t count = 0;          // header field 2: number of entries
  std::u16string error;            // empty unless parsing failed
};

struct LocalFileCheck {
  std::filesystem::path local_path;
  std::uint64_t expected_size = 0;
  std::uint64_t expected_time = 0;  // 100-ns ticks since 1601-01-01 UTC
  std::string expected_hash;
  bool verify_hash = true;
};

// The most bytes each update list may have: a list is downloaded into memory and decided from
// there, so what lands in TEMP afterwards (writable by every user) changes nothing.
inline constexpr std::size_t kMaxHeaderListBytes = 64 * 1024;
inline constexpr std::size_t kMaxFilesListBytes = 16 * 1024 * 1024;

// Cross-checks both lists, given as the bytes downloaded: the header's first line and every line
// of the files list (a line runs up to its LF; a last line without LF counts). True when the
// header is well-formed, its hash matches the files list's bytes (letter case ignored), every
// files-list line is well-formed with a safe path, and the header's count equals the number of
// entries. On false `lists->error` holds the reason, the entries read so far are kept and one
// error event names the failing check (an empty header is "Header file read failed").
[[nodiscard]] bool ParseUpdateLists(FileServices& services, std::string_view header,
                                    std::string_view files, UpdateLists* lists);

// True for a relative path that stays inside the folder it is joined to, on Windows as elsewhere:
// non-empty, no separator at either end, and every '/' or '\' separated segment a plain file name
// by platform::IsPortableFileName (no empty, "." or ".." segment, no segment ending in '.' or ' ',
// no control byte or any of :*?"<>|, no reserved device name such as CON, "con.txt", "NUL .log",
// CLOCK$, COM1-9, LPT1-9). Bytes 0x80 and above pass.
[[nodiscard]] bool IsSafeRelativePath(std::string_view path);

// SHA-256 of a file's contents as 64 upper-case hex digits (`*hex` is cleared first). False when
// the file cannot be opened or read or hashing fails. Any thread: platform::Sha256OfFileContents
// reads in 64 KiB blocks into a buffer kept per thread and reused.
[[nodiscard]] bool ComputeFileSha256(FileServices& services, const std::filesystem::path& path,
                                     std::string* hex);

// True when the local file must be downloaded (again): the path is empty, the file is missing,
// unreadable or a directory, its last-write time or size differs, or (with verify_hash) its
// SHA-256 cannot be computed or differs from the expected one (letter case ignored). Time and size
// come from the directory entry; the file is hashed only when both match.
[[nodiscard]] bool NeedsUpdate(FileServices& services, const LocalFileCheck& check);

}  // namespace bootrelay
