#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "platform/posix/error_posix.h"

namespace platform {
namespace {

using internal::FailFromErrno;

FileTime FileTimeFromTimespec(const timespec& t) {
  const std::int64_t ticks_since_1970 =
      static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
  const std::int64_t ticks = ticks_since_1970 + static_cast<std::int64_t>(kFileTimeOfUnixEpoch);
  return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
}

timespec TimespecFromFileTime(FileTime time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>(time) - static_cast<std::int64_t>(kFileTimeOfUnixEpoch);
  std::int64_t seconds = ticks / 10'000'000;
  std::int64_t rest = ticks % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

// Windows attributes of a stat result. `link_to_directory` tells, for a link, whether it points at
// a directory.
FileInfo InfoFromStat(const struct stat& st, bool link_to_directory = false) {
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.last_write_time = FileTimeFromTimespec(st.st_mtim);
  bool is_directory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    info.attributes |= kAttributeReparsePoint;
    is_directory = link_to_directory;
  }
  if (is_directory) info.attributes |= kAttributeDirectory;
  if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    info.attributes |= kAttributeDevice;  // a FIFO, socket or device file
  }
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kAttributeReadOnly;
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.link_count = static_cast<std::uint32_t>(st.st_nlink);
  if (info.attributes == 0) info.attributes = kAttributeNormal;
  if (is_directory) info.size = 0;
  return info;
}

// The entry `name` of the folder `dirfd` (AT_FDCWD: `name` is a path) itself, not what a link there
// points at.
bool EntryInfo(int dirfd, const char* name, FileInfo* info, int* failure) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *failure = errno;
    return false;
  }
  bool link_to_directory = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    link_to_directory = ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  }
  *info = InfoFromStat(st, link_to_directory);
  return true;
}

// Reads the entries of an open directory stream (named `folder` in the results) and closes it.
// Each entry's data is read relative to the stream's own descriptor, so it describes the entry
// in the folder that was opened. A read error ends the listing, keeping what was read.
bool ReadEntries(DIR* dir, const std::filesystem::path& folder,
                 std::vector<DirectoryEntry>* entries, Error* error) {
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) ok = FailFromErrno(error, "readdir", errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry item;
    item.path = folder / name;
    FileInfo info;
    int ignored = 0;
    if (EntryInfo(::dirfd(dir), entry->d_name, &info, &ignored)) item.info = info;
    entries->push_back(std::move(item));
  }
  ::closedir(dir);
  return ok;
}

// The mode that gives a file the Windows read-only attribute, or takes it away.
mode_t ModeWithAttributes(mode_t mode, std::uint32_t attributes) {
  mode &= 07777;
  if ((attributes & kAttributeReadOnly) != 0) {
    return mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  }
  return mode | S_IWUSR;
}

bool SetAttributesOf(int fd, std::uint32_t attributes, Error* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailFromErrno(error, "fstat", errno);
  if (::fchmod(fd, ModeWithAttributes(st.st_mode, attributes)) != 0) {
    return FailFromErrno(error, "fchmod", errno);
  }
  return true;
}

bool FailStoppedOnLink(Error* error, const char* call) {
  return Fail(error, kErrorStoppedOnSymlink,
              std::string(call) + " failed (" + std::to_string(kErrorStoppedOnSymlink) +
                  ") the path names a link, not the file itself");
}

int OpenRetrying(int dirfd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory entry's name must be a single path element.
bool IsSingleName(const std::filesystem::path& name) {
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

bool FailInvalidName(Error* error, const char* call) {
  return Fail(error, kErrorInvalidName,
              std::string(call) + " failed (" + std::to_string(kErrorInvalidName) +
                  ") not a single file name");
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }

  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno(error, "read", errno);
    *read = static_cast<std::size_t>(n);
    return true;
  }

  bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    *written = 0;
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno(error, "write", errno);
    *written = static_cast<std::size_t>(n);
    StartWriteBackEvery(*written);
    return true;
  }

  bool Flush(Error* error) override {
    not_yet_written_back_ = 0;
    if (::fsync(fd_) != 0) return FailFromErrno(error, "fsync", errno);
    return true;
  }

  bool GetSize(std::uint64_t* size, Error* error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FailFromErrno(error, "fstat", errno);
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool GetInfo(FileInfo* info, Error* error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FailFromErrno(error, "fstat", errno);
    *info = InfoFromStat(st);
    return true;
  }

  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return SetAttributesOf(fd_, attributes, error);
  }

  bool SetLastWriteTime(FileTime time, Error* error) override {
    const timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(time)};
    if (::futimens(fd_, times) != 0) return FailFromErrno(error, "futimens", errno);
    return true;
  }

  bool Rewind(Error* error) override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return FailFromErrno(error, "lseek", errno);
    return true;
  }

  bool Close(Error* error) override {
    if (fd_ < 0) return Fail(error, kErrorInvalidParameter, "close failed: not open");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return FailFromErrno(error, "close", errno);
    return true;
  }

 private:
  // A large file being written has its data handed to the disk in runs as it is written, rather
  // than all at once when it is flushed, closed or aged out of the cache: a later Flush then waits
  // for the last run only. Starting write-out changes nothing about what the file holds.
  static constexpr std::size_t kWriteBackRun = 8 * 1024 * 1024;
  void StartWriteBackEvery(std::size_t written) {
    not_yet_written_back_ += written;
    if (not_yet_written_back_ < kWriteBackRun) return;
    not_yet_written_back_ = 0;
    // Queues the file's dirty pages that are not already being written; does not wait for them.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  int fd_;
  std::size_t not_yet_written_back_ = 0;
};

// The folder that holds `path` (a path, or a name inside `dirfd`), for O_TMPFILE.
std::string ParentOf(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

// A new file in the folder of `path` that never has a name, for a kCreateNew file deleted on
// close. -1 with errno when the name is present (EEXIST) or creation failed; -2 when the folder's
// file system has no unnamed files.
int CreateUnnamed(int dirfd, const std::filesystem::path& path, int access_flags) {
  struct stat st {};
  if (::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  const int fd = OpenRetrying(dirfd, ParentOf(path).c_str(),
                              O_TMPFILE | O_CLOEXEC | access_flags, 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return -2;
  return fd;
}

// OpenFile for a path (`dirfd` AT_FDCWD) or for a name inside the folder `dirfd`.
std::unique_ptr<File> OpenFileAt(int dirfd, const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) {
  int access_flags = 0;
  switch (access) {
    case FileAccess::kRead: access_flags = O_RDONLY; break;
    case FileAccess::kWrite: access_flags = O_WRONLY; break;
    case FileAccess::kReadWrite:
      access_flags = O_RDWR;
      break;
    case FileAccess::kAppend: access_flags = O_WRONLY | O_APPEND; break;
    case FileAccess::kAttributes:
    case FileAccess::kReadAttributes: access_flags = O_RDONLY | O_NONBLOCK; break;
  }
  int flags = O_CLOEXEC | access_flags;
  switch (disposition) {
    case FileDisposition::kOpenExisting: break;
    case FileDisposition::kOpenAlways: flags |= O_CREAT; break;
    case FileDisposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
  }
  // Without blocking, so a FIFO put in the file's place is refused below instead of waiting.
  if (options.no_follow) flags |= O_NOFOLLOW | O_NONBLOCK;

  auto fail = [&](int posix_errno) -> std::unique_ptr<File> {
    if (posix_errno == ELOOP && options.no_follow) {
      FailStoppedOnLink(error, "openat");
    } else {
      FailFromErrno(error, "openat", posix_errno);
      if (posix_errno == EEXIST && error != nullptr) error->code = kErrorFileExists;
    }
    return nullptr;
  };

  int fd = -2;
  const bool writes = access == FileAccess::kWrite || access == FileAccess::kAppend ||
                      access == FileAccess::kReadWrite;
  if (options.delete_on_close && disposition == FileDisposition::kCreateNew && writes) {
    fd = CreateUnnamed(dirfd, path, access_flags);
    if (fd == -1) return fail(errno);
  }
  if (fd == -2) {
    fd = OpenRetrying(dirfd, path.c_str(), flags, 0666);
    if (fd < 0) return fail(errno);
    // The name goes at once; the open descriptor keeps the data until it is closed.
    if (options.delete_on_close && ::unlinkat(dirfd, path.c_str(), 0) != 0) {
      const int saved = errno;
      ::close(fd);
      return fail(saved);
    }
  }

  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) {
    refused = errno;
  } else if (S_ISDIR(st.st_mode)) {
    if (access != FileAccess::kAttributes && access != FileAccess::kReadAttributes) {
      refused = EISDIR;
    }
  } else if (!S_ISREG(st.st_mode) && options.no_follow) {
    refused = EACCES;  // a FIFO, socket or device in the file's place
  }
  if (refused != 0) {
    ::close(fd);
    return fail(refused);
  }
  if (options.sequential_scan) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<PosixFile>(fd);
}

std::unique_ptr<Directory> OpenDirectoryAt(int dirfd, const std::filesystem::path& path,
                                           const std::filesystem::path& reported_path,
                                           Error* error);

// A write lease on `fd` (F_SETLEASE), released when the object goes. held() is false with
// busy() true when another process has the file open; with neither, no lease could be had (a
// file of another owner without CAP_LEASE, or a file system without leases). A lease break
// signals SIGURG, whose default is to be ignored, instead of SIGIO, whose default ends the process.
class WriteLease {
 public:
  explicit WriteLease(int fd) : fd_(fd) {
    (void)::fcntl(fd_, F_SETSIG, SIGURG);
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) {
      held_ = true;
    } else {
      busy_ = errno == EAGAIN || errno == EBUSY;
    }
  }
  ~WriteLease() {
    if (held_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  [[nodiscard]] bool busy() const { return busy_; }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// How a held Directory keeps its promise here: a descriptor opened with O_DIRECTORY | O_NOFOLLOW;
// names are resolved against it with openat / fstatat / unlinkat (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW)
// and it is listed through fdopendir, so the descriptor stays the directory that was opened.
class PosixDirectory final : public Directory {
 public:
  PosixDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixDirectory() override { ::close(fd_); }

  bool GetInfo(FileInfo* info, Error* error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FailFromErrno(error, "fstat", errno);
    *info = InfoFromStat(st);
    return true;
  }

  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return SetAttributesOf(fd_, attributes, error);
  }

  bool List(std::vector<DirectoryEntry>* entries, Error* error) override {
    entries->clear();
    // A description of its own, so the listing starts at the first entry every time.
    const int listing = OpenRetrying(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return FailFromErrno(error, "openat", errno);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      const int saved = errno;
      ::close(listing);
      return FailFromErrno(error, "fdopendir", saved);
    }
    return ReadEntries(dir, path_, entries, error);
  }

  bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "fstatat");
    int failure = 0;
    if (!EntryInfo(fd_, name.c_str(), info, &failure)) {
      return FailFromErrno(error, "fstatat", failure);
    }
    return true;
  }

  std::unique_ptr<File> OpenFile(const std::filesystem::path& name, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    if (!IsSingleName(name)) {
      FailInvalidName(error, "openat");
      return nullptr;
    }
    FileOpenOptions own = options;
    own.no_follow = true;
    return OpenFileAt(fd_, name, access, disposition, own, error);
  }

  bool RemoveFile(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "unlinkat");
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return FailFromErrno(error, "unlinkat", EACCES);
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return FailFromErrno(error, "unlinkat", errno);
    return true;
  }

  bool RemoveUnchangedFile(const std::filesystem::path& name, std::uint64_t size,
                           FileTime last_write_time, Error* error) override {
    std::unique_ptr<File> file = OpenFile(name, FileAccess::kRead, FileDisposition::kOpenExisting,
                                          {.share = kShareAll}, error);
    if (file == nullptr) return false;
    const int fd = static_cast<PosixFile&>(*file).fd();
    const WriteLease lease(fd);
    if (lease.busy()) {
      return FailCall(error, "unlinkat", kErrorSharingViolation,
                      "another process has the file open");
    }
    FileInfo info;
    if (!file->GetInfo(&info, error)) return false;
    if (info.size != size || info.last_write_time != last_write_time) {
      return FailCall(error, "unlinkat", kErrorFileChanged, "the file has changed");
    }
    // The name must still be the file examined: a file swapped in meanwhile stays.
    FileInfo named;
    int failure = 0;
    if (!EntryInfo(fd_, name.c_str(), &named, &failure)) {
      return FailFromErrno(error, "fstatat", failure);
    }
    if (named.id != info.id) {
      return FailCall(error, "unlinkat", kErrorFileChanged, "the name was given another file");
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0) return FailFromErrno(error, "unlinkat", errno);
    return true;
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                           Error* error) override {
    if (!IsSingleName(name)) {
      FailInvalidName(error, "openat");
      return nullptr;
    }
    return OpenDirectoryAt(fd_, name, path_ / name, error);
  }

  bool MakeDirectory(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "mkdirat");
    if (::mkdirat(fd_, name.c_str(), 0777) != 0) {
      return FailFromErrno(error, "mkdirat", errno);
    }
    return true;
  }

  bool RemoveEmptyDirectory(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "unlinkat");
    // unlinkat refuses a link with ENOTDIR: it never removes what a link points at.
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTDIR) {
        return FailCall(error, "unlinkat", kErrorDirectory, "not a directory");
      }
      return FailFromErrno(error, "unlinkat", errno);
    }
    return true;
  }

  bool RenameFile(const std::filesystem::path& name, Directory& to,
                  const std::filesystem::path& to_name, Error* error) override {
    if (!IsSingleName(name) || !IsSingleName(to_name)) {
      return FailInvalidName(error, "renameat");
    }
    auto* target = dynamic_cast<PosixDirectory*>(&to);
    if (target == nullptr) {
      return FailCall(error, "renameat", kErrorInvalidParameter, "not a directory of ours");
    }
    if (::renameat(fd_, name.c_str(), target->fd_, to_name.c_str()) != 0) {
      return FailFromErrno(error, "renameat", errno);
    }
    return true;
  }

 private:
  const int fd_;
  const std::filesystem::path path_;
};

// FileSystem::OpenDirectory for a path (`dirfd` AT_FDCWD) or Directory::OpenDirectory for a name
// inside the folder `dirfd`; `reported_path` becomes the directory's path.
std::unique_ptr<Directory> OpenDirectoryAt(int dirfd, const std::filesystem::path& path,
                                           const std::filesystem::path& reported_path,
                                           Error* error) {
  const int fd =
      OpenRetrying(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    struct stat st {};
    if (saved == ELOOP) {
      FailStoppedOnLink(error, "openat");
    } else if (saved == ENOTDIR && ::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISDIR(st.st_mode)) {
      // The last element itself is something else; ENOTDIR from a folder above stays "path
      // not found".
      if (S_ISLNK(st.st_mode)) {
        FailStoppedOnLink(error, "openat");
      } else {
        Fail(error, kErrorDirectory,
             "openat failed (" + std::to_string(kErrorDirectory) + ") not a directory");
      }
    } else {
      FailFromErrno(error, "openat", saved);
    }
    return nullptr;
  }
  return std::make_unique<PosixDirectory>(fd, reported_path);
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    return OpenFileAt(AT_FDCWD, path, access, disposition, options, error);
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& path,
                                           Error* error) override {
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
    int failure = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
      failure = EINVAL;
    } else {
      const mode_t mode = st.st_mode & 07777;
      const mode_t readable = mode & static_cast<mode_t>(S_IRUSR | S_IRGRP | S_IROTH);
      if (::fchmod(fd, mode | (readable >> 2)) != 0) failure = errno;
    }
    ::close(fd);
    if (failure != 0) return FailFromErrno(error, "chmod", failure);
    return true;
  }

  bool SetLastWriteTime(const std::filesystem::path& path, FileTime time, Error* error) override {
    const timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(time)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return FailFromErrno(error, "utimensat", errno);
    }
    return true;
  }

  bool RemoveFile(const std::filesystem::path& path, Error* error) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return FailFromErrno(error, "unlink", EACCES);
    }
    if (::unlink(path.c_str()) != 0) return FailFromErrno(error, "unlink", errno);
    return true;
  }

  bool MakeDirectory(const std::filesystem::path& path, Error* error) override {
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
      if (::rename(from.c_str(), to.c_str()) != 0) return FailFromErrno(error, "rename", errno);
      return true;
    }
    // renameat2(RENAME_NOREPLACE) is not everywhere; a hard link refuses an existing target
    // atomically, and the unlink then completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) {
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
    entries->clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return FailFromErrno(error, "opendir", errno);
    return ReadEntries(dir, folder, entries, error);
  }

  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return FailFromErrno(error, "getcwd", ec.value());
    *full = absolute.lexically_normal();
    return true;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace platform
