#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

// Windows attributes of an lstat result; `path` is stat'ed again for a link's target kind.
FileInfo InfoFromStat(const std::filesystem::path& path, const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.last_write_time = FileTimeFromTimespec(st.st_mtim);
  bool is_directory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    info.attributes |= kAttributeReparsePoint;
    struct stat target {};
    is_directory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  if (is_directory) info.attributes |= kAttributeDirectory;
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kAttributeReadOnly;
  if (info.attributes == 0) info.attributes = kAttributeNormal;
  if (is_directory) info.size = 0;
  return info;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno(error, "ReadFile", errno);
    *read = static_cast<std::size_t>(n);
    return true;
  }

  bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    *written = 0;
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailFromErrno(error, "WriteFile", errno);
    *written = static_cast<std::size_t>(n);
    StartWriteBackEvery(*written);
    return true;
  }

  bool Flush(Error* error) override {
    not_yet_written_back_ = 0;
    if (::fsync(fd_) != 0) return FailFromErrno(error, "FlushFileBuffers", errno);
    return true;
  }

  bool GetSize(std::uint64_t* size, Error* error) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return FailFromErrno(error, "GetFileSizeEx", errno);
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool SetLastWriteTime(FileTime time, Error* error) override {
    const timespec times[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(time)};
    if (::futimens(fd_, times) != 0) return FailFromErrno(error, "SetFileTime", errno);
    return true;
  }

  bool Close(Error* error) override {
    if (fd_ < 0) return Fail(error, kErrorInvalidParameter, "CloseHandle failed: not open");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return FailFromErrno(error, "CloseHandle", errno);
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

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, unsigned /*share*/,
                                 Error* error) override {
    int flags = O_CLOEXEC;
    switch (access) {
      case FileAccess::kRead: flags |= O_RDONLY; break;
      case FileAccess::kWrite: flags |= O_WRONLY; break;
      case FileAccess::kAppend: flags |= O_WRONLY | O_APPEND; break;
    }
    switch (disposition) {
      case FileDisposition::kOpenExisting: break;
      case FileDisposition::kOpenAlways: flags |= O_CREAT; break;
      case FileDisposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
      case FileDisposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int saved = errno;
      FailFromErrno(error, "CreateFileW", saved);
      if (saved == EEXIST && error != nullptr) error->code = kErrorFileExists;
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      FailFromErrno(error, "CreateFileW", EISDIR);
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd);
  }

  bool GetFileInfo(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return FailFromErrno(error, "GetFileAttributesExW", errno);
    *info = InfoFromStat(path, st);
    return true;
  }

  bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                     Error* error) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FailFromErrno(error, "SetFileAttributesW", errno);
    mode_t mode = st.st_mode & 07777;
    if ((attributes & kAttributeReadOnly) != 0) {
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
      mode |= S_IWUSR;
    }
    if (::chmod(path.c_str(), mode) != 0) return FailFromErrno(error, "SetFileAttributesW", errno);
    return true;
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
      return FailFromErrno(error, "SetFileTime", errno);
    }
    return true;
  }

  bool RemoveFile(const std::filesystem::path& path, Error* error) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return FailFromErrno(error, "DeleteFileW", EACCES);
    }
    if (::unlink(path.c_str()) != 0) return FailFromErrno(error, "DeleteFileW", errno);
    return true;
  }

  bool MakeDirectory(const std::filesystem::path& path, Error* error) override {
    if (::mkdir(path.c_str(), 0777) != 0) return FailFromErrno(error, "CreateDirectoryW", errno);
    return true;
  }

  bool RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) override {
    if (::rmdir(path.c_str()) != 0) return FailFromErrno(error, "RemoveDirectoryW", errno);
    return true;
  }

  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                bool replace_existing, Error* error) override {
    if (replace_existing) {
      if (::rename(from.c_str(), to.c_str()) != 0) return FailFromErrno(error, "MoveFileExW", errno);
      return true;
    }
    // renameat2(RENAME_NOREPLACE) is not everywhere; a hard link refuses an existing target
    // atomically, and the unlink then completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) {
      const int saved = errno;
      FailFromErrno(error, "MoveFileExW", saved);
      if (saved == EEXIST && error != nullptr) error->code = kErrorAlreadyExists;
      return false;
    }
    if (::unlink(from.c_str()) != 0) return FailFromErrno(error, "MoveFileExW", errno);
    return true;
  }

  bool ListDirectory(const std::filesystem::path& folder, std::vector<DirectoryEntry>* entries,
                     Error* error) override {
    entries->clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return FailFromErrno(error, "FindFirstFileW", errno);
    bool ok = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) ok = FailFromErrno(error, "FindNextFileW", errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      DirectoryEntry item;
      item.path = folder / name;
      struct stat st {};
      if (::lstat(item.path.c_str(), &st) == 0) item.info = InfoFromStat(item.path, st);
      entries->push_back(std::move(item));
    }
    ::closedir(dir);
    return ok;
  }

  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return FailFromErrno(error, "GetFullPathNameW", ec.value());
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
