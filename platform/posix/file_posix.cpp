// An open file of the POSIX file system, and what its path calls and held folders read and set
// through a descriptor.
#include "platform/posix/file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/posix/error_posix.h"

namespace platform::internal {
namespace {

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

  bool GetInfo(FileInfo* info, Error* error) override { return InfoOfDescriptor(fd_, info, error); }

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
  const int fd =
      OpenRetrying(dirfd, ParentOf(path).c_str(), O_TMPFILE | O_CLOEXEC | access_flags, 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return -2;
  return fd;
}

FileTime FileTimeFromTimespec(const timespec& t) {
  const std::int64_t ticks_since_1970 =
      static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
  const std::int64_t ticks = ticks_since_1970 + static_cast<std::int64_t>(kFileTimeOfUnixEpoch);
  return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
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

// The mode that gives a file the Windows read-only attribute, or takes it away.
mode_t ModeWithAttributes(mode_t mode, std::uint32_t attributes) {
  mode &= 07777;
  if ((attributes & kAttributeReadOnly) != 0) {
    return mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  }
  return mode | S_IWUSR;
}

}  // namespace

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

int OpenRetrying(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool InfoOfDescriptor(int fd, FileInfo* info, Error* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FailFromErrno(error, "fstat", errno);
  *info = InfoFromStat(st);
  return true;
}

int DescriptorOf(File& file) { return static_cast<PosixFile&>(file).fd(); }

std::unique_ptr<File> OpenFileAt(int dirfd, const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) {
  int access_flags = 0;
  switch (access) {
    case FileAccess::kRead:
      access_flags = O_RDONLY;
      break;
    case FileAccess::kWrite:
      access_flags = O_WRONLY;
      break;
    case FileAccess::kReadWrite:
      access_flags = O_RDWR;
      break;
    case FileAccess::kAppend:
      access_flags = O_WRONLY | O_APPEND;
      break;
    case FileAccess::kAttributes:
    case FileAccess::kReadAttributes:
      access_flags = O_RDONLY | O_NONBLOCK;
      break;
  }
  int flags = O_CLOEXEC | access_flags;
  switch (disposition) {
    case FileDisposition::kOpenExisting:
      break;
    case FileDisposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case FileDisposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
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

}  // namespace platform::internal
