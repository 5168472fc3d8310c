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
// Not a file's data but a device (FILE_ATTRIBUTE_DEVICE). POSIX gives it to FIFOs, sockets and
// device files, which NTFS folders cannot hold: reading one may block or never end.
inline constexpr std::uint32_t kAttributeDevice = 0x40;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeTemporary = 0x100;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// Which other openers a handle tolerates (Windows share mode bits).
inline constexpr unsigned kShareNone = 0;
inline constexpr unsigned kShareRead = 0x1;
inline constexpr unsigned kShareWrite = 0x2;
inline constexpr unsigned kShareDelete = 0x4;
// What a file that is only read shares: other readers, writers and deleters may come and go, as
// with a standard stream on Windows.
inline constexpr unsigned kShareAll = kShareRead | kShareWrite | kShareDelete;

enum class FileAccess {
  kRead,       // read from the start
  kWrite,      // write from the start
  kAppend,     // every write goes to the end of the file
  kReadWrite,  // read and write from the start
  // No data access: the attributes and times of the file itself (File::GetInfo, SetAttributes,
  // SetLastWriteTime). Opens a directory too.
  kAttributes,
  // No data access, and only reading them (File::GetInfo, GetSize): the least right there is, so
  // a file or folder that the user may read but not change opens. Opens a directory too.
  kReadAttributes,
};

enum class FileDisposition {
  kOpenExisting,  // fails with kErrorFileNotFound when absent
  kOpenAlways,    // opens, or creates an empty file
  kCreateAlways,  // creates, or truncates an existing file
  kCreateNew,     // fails with kErrorFileExists when present
};

// How OpenFile opens a file beyond its access and disposition. Each member maps onto one part of
// CreateFileW's share mode and flags-and-attributes argument.
struct FileOpenOptions {
  // The other openers tolerated while this handle is open (kShare* bits; the share mode).
  unsigned share = kShareNone;
  // Attributes of a file that this call creates: kAttributeNormal, or kAttributeTemporary
  // (FILE_ATTRIBUTE_NORMAL / FILE_ATTRIBUTE_TEMPORARY). An existing file keeps its own.
  std::uint32_t create_attributes = kAttributeNormal;
  // The file is deleted when its handle is closed, and also when the process dies without closing
  // it (FILE_FLAG_DELETE_ON_CLOSE).
  bool delete_on_close = false;
  // The file is read or written front to back (FILE_FLAG_SEQUENTIAL_SCAN); a hint for the cache.
  bool sequential_scan = false;
  // The path's last element is opened only when it is the file itself: a symbolic link, junction
  // or other reparse point there is refused with kErrorStoppedOnSymlink, never followed
  // (FILE_FLAG_OPEN_REPARSE_POINT, then the reparse attribute checked on the open handle). Links
  // in the folders above it are followed; the caller must trust those folders.
  bool no_follow = false;
};

// What tells one file from every other while it exists: POSIX st_dev and st_ino; Windows, read on
// a handle, the volume serial number and the 128-bit file ID (FILE_ID_INFO, Windows 8 and later)
// or the 64-bit file index (Windows 7). Unknown (a zero file ID) when the call that read the
// information cannot tell: FileSystem::GetFileInfo, and on Windows every listing, whose file IDs
// differ from a handle's on ReFS and some network shares; Directory::GetEntryInfo reads it there.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t file_high = 0;  // the upper half of a 128-bit ID; 0 elsewhere
  [[nodiscard]] bool known() const { return file != 0 || file_high != 0; }
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  FileTime last_write_time = 0;
  FileId id;
  // How many names (hard links) the file has; 0 when the call that read the information cannot
  // tell (FileSystem::GetFileInfo and ListDirectory on Windows).
  std::uint32_t link_count = 0;
};

// True for a file known to have another name too (a hard link): writing, or changing attributes
// through this name changes the file under its other names as well.
[[nodiscard]] inline bool HasOtherNames(const FileInfo& info) { return info.link_count > 1; }

// True for a file's data itself: not a folder, a device (FIFO, socket) or a link.
[[nodiscard]] inline bool IsRegularFile(const FileInfo& info) {
  return (info.attributes & (kAttributeDirectory | kAttributeDevice | kAttributeReparsePoint)) == 0;
}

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
  // Attributes, size and last-write time of the open file (or directory) itself.
  [[nodiscard]] virtual bool GetInfo(FileInfo* info, Error* error) = 0;
  // Sets the attributes that the platform keeps (read-only on POSIX) on the open file itself, so a
  // name swapped meanwhile changes nothing. REQUIRES: opened with kWrite, kAppend or kAttributes.
  [[nodiscard]] virtual bool SetAttributes(std::uint32_t attributes, Error* error) = 0;
  [[nodiscard]] virtual bool SetLastWriteTime(FileTime time, Error* error) = 0;
  // Moves the position back to the start of the file, so what was written can be read back
  // through the same handle. REQUIRES: opened with kReadWrite or kRead.
  [[nodiscard]] virtual bool Rewind(Error* error) = 0;
  // Closes the handle; later calls fail. The destructor closes an open handle and drops the result.
  [[nodiscard]] virtual bool Close(Error* error) = 0;
};

// A directory held open as itself. Every `name` given to it is one path element (no separator,
// not "." or "..", else kErrorInvalidName) and is resolved inside this very directory, whatever
// happens to the directory's path meanwhile; a link or junction named `name` is never followed.
// Renaming the directory, or a link put at its old path, changes nothing here; a held directory
// that has itself become a link or mount point (which only Windows allows) is refused by every
// call (kErrorStoppedOnSymlink). Not thread-safe: one thread uses a directory at a time. How each
// back end keeps this is said in directory_posix.cpp and directory_win32.cpp.
class Directory {
 public:
  virtual ~Directory() = default;

  // Attributes (kAttributeDirectory among them) and last-write time of the directory itself.
  [[nodiscard]] virtual bool GetInfo(FileInfo* info, Error* error) = 0;
  // Sets the attributes that the platform keeps (read-only on POSIX) on the directory itself.
  [[nodiscard]] virtual bool SetAttributes(std::uint32_t attributes, Error* error) = 0;
  // The entries, without "." and "..", in no particular order; DirectoryEntry::path is the path
  // the directory was opened with joined with the entry's name. When reading the entries fails
  // part way, the entries read so far stay in `entries` and the call returns false.
  [[nodiscard]] virtual bool List(std::vector<DirectoryEntry>* entries, Error* error) = 0;
  // Attributes, size and last-write time of the entry `name` itself (a link is not followed).
  [[nodiscard]] virtual bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info,
                                          Error* error) = 0;
  // Opens the entry `name` as FileSystem::OpenFile does, always with `no_follow`.
  [[nodiscard]] virtual std::unique_ptr<File> OpenFile(const std::filesystem::path& name,
                                                       FileAccess access,
                                                       FileDisposition disposition,
                                                       const FileOpenOptions& options,
                                                       Error* error) = 0;
  // Removes the file `name` (a link itself, never what it points at; a directory is refused with
  // kErrorAccessDenied). Works while this process holds the file open with kShareDelete; on
  // Windows the name may then last until that handle is closed.
  [[nodiscard]] virtual bool RemoveFile(const std::filesystem::path& name, Error* error) = 0;
  // Removes the regular file `name` only while its size and last-write time, read on the file
  // itself, are still `size` and `last_write_time` (else kErrorFileChanged; a link, folder or
  // device there: kErrorStoppedOnSymlink, kErrorAccessDenied) and no other process holds it open
  // (else kErrorSharingViolation). Windows opens it for deletion without sharing, so an opener
  // elsewhere refuses it, and deletes through that handle. POSIX takes a write lease
  // (F_SETLEASE), which fails while another process has the file open, and removes the name only
  // while it still names the examined file. POSIX cannot tell when no lease can be had (a file of
  // another owner without CAP_LEASE, a file system without leases): the file is then removed as
  // RemoveFile does.
  [[nodiscard]] virtual bool RemoveUnchangedFile(const std::filesystem::path& name,
                                                 std::uint64_t size, FileTime last_write_time,
                                                 Error* error) = 0;
  // Opens the folder `name` itself as a Directory: a link or junction there is refused with
  // kErrorStoppedOnSymlink, anything else that is not a directory with kErrorDirectory.
  [[nodiscard]] virtual std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                                                 Error* error) = 0;
  // Creates the folder `name`; kErrorAlreadyExists when the name is taken (a link too).
  [[nodiscard]] virtual bool MakeDirectory(const std::filesystem::path& name, Error* error) = 0;
  // Removes the empty folder `name`: a link there is refused (kErrorDirectory), never followed,
  // a folder with entries too (kErrorDirNotEmpty).
  [[nodiscard]] virtual bool RemoveEmptyDirectory(const std::filesystem::path& name,
                                                  Error* error) = 0;
  // Moves the entry `name` (a file, a link itself or a whole folder) to `to_name` in `to` (this
  // directory or another one held open on the same volume) in one atomic step, replacing a file
  // there. REQUIRES: `to` comes from the same FileSystem implementation as this directory.
  [[nodiscard]] virtual bool RenameFile(const std::filesystem::path& name, Directory& to,
                                        const std::filesystem::path& to_name, Error* error) = 0;
};

// Writes all of `data`, continuing after short writes, so a file never ends in the middle of what
// the caller handed over unless the call failed. A write call that takes no bytes fails with
// kErrorWriteFault and the text "a write call wrote nothing".
[[nodiscard]] bool WriteAll(File& file, std::span<const std::uint8_t> data, Error* error);

// The file system. Implementations are thread-safe.
//
// POSIX implementation limits (documented, not enforced):
// - Share modes are not enforced: another process may open, write or delete a file we hold.
// - kAttributeReadOnly is "owner has no write permission"; it does not stop a rename or a delete,
//   and root ignores it. kAttributeTemporary and the sequential hint change no behaviour
//   (the hint becomes posix_fadvise).
// - A symbolic link reports kAttributeReparsePoint (plus kAttributeDirectory when it points at a
//   directory), as a Windows junction or symbolic link does.
// - `delete_on_close` is emulated: the file's name is removed as soon as it is opened, so the name
//   is gone before the handle is closed (the data lives until then). With kCreateNew the name must
//   be absent (a link there counts as present), and where the folder's file system supports
//   O_TMPFILE the file is created without ever having a name, so no crash can leave it behind;
//   elsewhere it is created and unlinked at once, and only a crash between those two calls can.
// - A FIFO, socket or device file reports kAttributeDevice. `no_follow` refuses one in the file's
//   place (it is opened without blocking and checked before use), which NTFS folders cannot hold
//   anyway.
// - Errors are errno values mapped onto the Windows codes in platform/error.h.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Returns null and fills `error` on failure. Only kAttributes access opens a directory.
  [[nodiscard]] virtual std::unique_ptr<File> OpenFile(const std::filesystem::path& path,
                                                       FileAccess access,
                                                       FileDisposition disposition,
                                                       const FileOpenOptions& options,
                                                       Error* error) = 0;
  // Opens the directory `path` itself: a link or junction at its last element is refused with
  // kErrorStoppedOnSymlink, anything else that is not a directory with kErrorDirectory.
  [[nodiscard]] virtual std::unique_ptr<Directory> OpenDirectory(
      const std::filesystem::path& path, Error* error) = 0;
  // Attributes, size and last-write time of the path itself (a link is not followed).
  [[nodiscard]] virtual bool GetFileInfo(const std::filesystem::path& path, FileInfo* info,
                                         Error* error) = 0;
  // Sets the attributes that the platform keeps (read-only on POSIX) on the path's last element
  // itself; a link there is refused on POSIX (Windows sets the link's own attributes). Code that
  // works in folders others can write uses File::SetAttributes on a handle it opened instead.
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

// Creates `directory` with every missing parent. A path that already is a directory, or a link to
// one, counts as created. On failure `error` holds the failed creation's error (or the failed
// attribute read's, when something that is not a directory is in the way).
[[nodiscard]] bool MakeDirectories(FileSystem& file_system, const std::filesystem::path& directory,
                                   Error* error);

// Why opening `path` as a file failed with `error`, in words for a person: "is a folder" when it
// names a folder (both platforms refuse one as access denied), else ErrorReason(error).
[[nodiscard]] std::string OpenFailureReason(FileSystem& file_system,
                                            const std::filesystem::path& path, const Error& error);

// The process's real file system (static lifetime).
FileSystem& SystemFileSystem();

}  // namespace platform
