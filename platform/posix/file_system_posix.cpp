// The path calls of the POSIX file system. Files are opened in file_posix.cpp, held folders in
// directory_posix.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/directory_posix.h"
#include "platform/posix/error_posix.h"
#include "platform/posix/file_posix.h"

namespace platform {
namespace {

using internal::EntryInfo;
using internal::FailFromErrno;
using internal::FailStoppedOnLink;
using internal::OpenDirectoryAt;
using internal::OpenFileAt;
using internal::OpenRetrying;
using internal::ReadEntries;
using internal::SetAttributesOf;
using internal::TimespecFromFileTime;

// Has no fields, so one instance can serve all callers. Relative paths start at the working
// directory, through AT_FDCWD or the plain path calls. Links are treated call by call: GetFileInfo
// describes the link, SetAttributes and MarkExecutable refuse it, RemoveFile removes it, and
// SetLastWriteTime follows it.
class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    return OpenFileAt(AT_FDCWD, path, access, disposition, options, error);
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& path,
                                           Error* error) override {
    // The path is given twice, once to open and once as the name to report.
    return OpenDirectoryAt(AT_FDCWD, path, path, error);
  }

  bool GetFileInfo(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    int failure = 0;
    if (!EntryInfo(AT_FDCWD, path.c_str(), info, &failure)) {
      return FailFromErrno(error, "lstat", failure);
    }
    return true;
  }

  bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                     Error* error) override {
    // Through a descriptor of the entry itself: chmod would change what a link points at.
    const int fd = OpenRetrying(AT_FDCWD, path.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // WindowsCodeFromErrno has no case for ELOOP, so without this branch a link would be
      // reported under kErrorPosixBase and not as kErrorStoppedOnSymlink.
      if (errno == ELOOP) return FailStoppedOnLink(error, "open");
      return FailFromErrno(error, "open", errno);
    }
    const bool ok = SetAttributesOf(fd, attributes, error);
    ::close(fd);
    return ok;
  }

  bool MarkExecutable(const std::filesystem::path& path, Error* error) override {
    // Through a descriptor of the file itself: a link in its place is refused, never followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FailFromErrno(error, "chmod", errno);
    // Holds the errno of the failing step until the descriptor is closed, since close may
    // overwrite errno.
    int failure = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
      failure = EINVAL;
    } else {
      const mode_t mode = st.st_mode & 07777;
      // Execute is granted only to those who may read: each read bit moved right by two is the
      // execute bit of the same class. Mode 0640 gives 0440, then 0110, and ends as 0750.
      const mode_t readable = mode & static_cast<mode_t>(S_IRUSR | S_IRGRP | S_IROTH);
      if (::fchmod(fd, mode | (readable >> 2)) != 0) failure = errno;
    }
    ::close(fd);
    if (failure != 0) return FailFromErrno(error, "chmod", failure);
    return true;
  }

  bool SetLastWriteTime(const std::filesystem::path& path, FileTime time, Error* error) override {
    // UTIME_OMIT leaves the access time as it is; only the second entry, the modification time, is
    // set.
    const timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(time)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return FailFromErrno(error, "utimensat", errno);
    }
    return true;
  }

  bool RemoveFile(const std::filesystem::path& path, Error* error) override {
    struct stat st {};
    // A folder is refused with EACCES, which callers see as kErrorAccessDenied. Because lstat does
    // not follow links, a link to a folder still reaches unlink. When lstat itself fails, unlink
    // runs anyway and supplies the reason.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return FailFromErrno(error, "unlink", EACCES);
    }
    if (::unlink(path.c_str()) != 0) return FailFromErrno(error, "unlink", errno);
    return true;
  }

  bool MakeDirectory(const std::filesystem::path& path, Error* error) override {
    // The process umask trims 0777. An existing entry gives EEXIST, hence kErrorAlreadyExists.
    if (::mkdir(path.c_str(), 0777) != 0) return FailFromErrno(error, "mkdir", errno);
    return true;
  }

  bool RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) override {
    if (::rmdir(path.c_str()) != 0) return FailFromErrno(error, "rmdir", errno);
    return true;
  }

  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                bool replace_existing, Error* error) override {
    if (replace_existing) {
      // Swaps the target in one step, so other processes see either the old file or the new one
      // under that name.
      if (::rename(from.c_str(), to.c_str()) != 0) return FailFromErrno(error, "rename", errno);
      return true;
    }
    // renameat2(RENAME_NOREPLACE) is not everywhere; a hard link refuses an existing target
    // atomically, and the unlink then completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) {
      // Copied first because FailFromErrno may change errno before the comparison below.
      const int saved = errno;
      FailFromErrno(error, "link", saved);
      if (saved == EEXIST && error != nullptr) error->code = kErrorAlreadyExists;
      return false;
    }
    if (::unlink(from.c_str()) != 0) return FailFromErrno(error, "unlink", errno);
    return true;
  }

  bool ListDirectory(const std::filesystem::path& folder, std::vector<DirectoryEntry>* entries,
                     Error* error) override {
    // Cleared before opening, so a folder that can't be opened leaves an empty list and no stale
    // entries.
    entries->clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return FailFromErrno(error, "opendir", errno);
    // ReadEntries closes the stream, so it must not be closed here as well.
    return ReadEntries(dir, folder, entries, error);
  }

  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override {
    std::error_code ec;
    // Only prepends the working directory where needed; the normalizing below is purely textual.
    // With /w as working directory, a/../b becomes /w/b even if a does not exist or is a link.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return FailFromErrno(error, "getcwd", ec.value());
    *full = absolute.lexically_normal();
    return true;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // Built on the first call, which the language makes thread-safe, and shared by all later ones.
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace platform
