// Files and directories, with Windows semantics (attributes, file times, error codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace platform {

// Windows file attribute bits.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeHidden = 0x2;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// Which other openers a handle tolerates (Windows share mode bits).
inline constexpr unsigned kShareNone = 0;
inline constexpr unsigned kShareRead = 0x1;
inline constexpr unsigned kShareWrite = 0x2;
inline constexpr unsigned kShareDelete = 0x4;

enum class FileAccess {
  kRead,        // read from the start
  kWrite,       // write from the start
  kAppend,      // every write goes to the end of the file
};

enum class FileDisposition {
  kOpenExisting,  // fails with kErrorFileNotFound when absent
  kOpenAlways,    // opens, or creates an empty file
  kCreateAlways,  // creates, or truncates an existing file
  kCreateNew,     // fails with kErrorFileExists when present
};

struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  FileTime last_write_time = 0;
};

struct DirectoryEntry {
  std::filesystem::path path;  // the folder joined with the entry's name
  // The entry's own data as the enumeration saw it (for a link: the link, not its target); empty
  // when the enumeration could not tell.
  std::optional<FileInfo> info;
};

// The bytes of a text, for writing it to a file.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An open file handle. Not thread-safe: one thread uses a handle at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `buffer.size()` bytes at the current position; `*read` is 0 at the end of file.
  [[nodiscard]] virtual bool Read(std::span<std::uint8_t> buffer, std::size_t* read,
                                  Error* error) = 0;
  // One write call; `*written` may be less than `data.size()` (a short write is not an error).
  [[nodiscard]] virtual bool Write(std::span<const std::uint8_t> data, std::size_t* written,
                                   Error* error) = 0;
  // Forces written data to the disk.
  [[nodiscard]] virtual bool Flush(Error* error) = 0;
  [[nodiscard]] virtual bool GetSize(std::uint64_t* size, Error* error) = 0;
  [[nodiscard]] virtual bool SetLastWriteTime(FileTime time, Error* error) = 0;
  // Closes the handle; later calls fail. The destructor closes an open handle and drops the result.
  [[nodiscard]] virtual bool Close(Error* error) = 0;
};

// The file system. Implementations are thread-safe.
//
// POSIX implementation limits (documented, not enforced):
// - Share modes are not enforced: another process may open, write or delete a file we hold.
// - kAttributeReadOnly is "owner has no write permission"; it does not stop a rename or a delete,
//   and root ignores it.
// - A symbolic link reports kAttributeReparsePoint (plus kAttributeDirectory when it points at a
//   directory), as a Windows junction or symbolic link does.
// - Errors are errno values mapped onto the Windows codes in platform/error.h.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Returns null and fills `error` on failure.
  [[nodiscard]] virtual std::unique_ptr<File> OpenFile(const std::filesystem::path& path,
                                                       FileAccess access,
                                                       FileDisposition disposition, unsigned share,
                                                       Error* error) = 0;
  // Attributes, size and last-write time of the path itself (a link is not followed).
  [[nodiscard]] virtual bool GetFileInfo(const std::filesystem::path& path, FileInfo* info,
                                         Error* error) = 0;
  // Sets the attributes that the platform keeps (read-only on POSIX).
  [[nodiscard]] virtual bool SetAttributes(const std::filesystem::path& path,
                                           std::uint32_t attributes, Error* error) = 0;
  [[nodiscard]] virtual bool SetLastWriteTime(const std::filesystem::path& path, FileTime time,
                                              Error* error) = 0;
  // Removes a file (not a directory).
  [[nodiscard]] virtual bool RemoveFile(const std::filesystem::path& path, Error* error) = 0;
  // Creates one directory; fails with kErrorAlreadyExists when the path exists.
  [[nodiscard]] virtual bool MakeDirectory(const std::filesystem::path& path, Error* error) = 0;
  // Removes an empty directory.
  [[nodiscard]] virtual bool RemoveEmptyDirectory(const std::filesystem::path& path,
                                                  Error* error) = 0;
  // Renames a file within one volume in one atomic step. With `replace_existing` an existing
  // target is replaced atomically: a reader sees the old file or the new one, never neither.
  [[nodiscard]] virtual bool RenameFile(const std::filesystem::path& from,
                                      const std::filesystem::path& to, bool replace_existing,
                                      Error* error) = 0;
  // The entries of one folder, without "." and "..", in no particular order.
  [[nodiscard]] virtual bool ListDirectory(const std::filesystem::path& folder,
                                           std::vector<DirectoryEntry>* entries,
                                           Error* error) = 0;
  // Lets the file be started as a program. Windows needs nothing for that (true, unchanged);
  // POSIX adds the execute bit wherever the file's mode has the read bit; a symbolic link or
  // anything but a regular file fails.
  [[nodiscard]] virtual bool MarkExecutable(const std::filesystem::path& path, Error* error) {
    (void)path;
    (void)error;
    return true;
  }
  // The absolute form of `path` against the current directory, lexically normalised.
  [[nodiscard]] virtual bool GetFullPath(const std::filesystem::path& path,
                                         std::filesystem::path* full, Error* error) = 0;
};

// The process's real file system (static lifetime).
FileSystem& SystemFileSystem();

}  // namespace platform
