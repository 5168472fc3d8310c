#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/error_posix.h"
#include "platform/posix/process_posix.h"
#include "platform/text.h"

// POSIX leaves this declaration to the program. StartProcess passes it on so that the child
// inherits the environment.
extern char** environ;

namespace platform {
namespace {

using internal::FailFromErrno;

constexpr std::size_t kMaxLockNameBytes = 200;

// "tvlock." + the name's bytes, with every byte outside [A-Za-z0-9._-] as %XX: one file per name.
std::optional<std::filesystem::path> LockFilePath(const std::filesystem::path& directory,
                                                  std::u16string_view name) {
  const std::optional<std::string> utf8 = Utf16ToUtf8(name);
  // The limit counts UTF-8 bytes before encoding. Empty names and invalid UTF-16 are refused too.
  if (!utf8 || utf8->empty() || utf8->size() > kMaxLockNameBytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string file = "tvlock.";
  // A name "Global\a" becomes "tvlock.Global%5Ca". Since '%' is itself encoded, as %25, two names
  // cannot end up with the same file, and no '/' can lead out of the directory.
  for (const char c : *utf8) {
    // char may be signed, and a negative value would index outside kHex. For a backslash, 0x5C,
    // the digits are kHex[5] and kHex[12], "5C".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      file.push_back(c);
    } else {
      file.push_back('%');
      file.push_back(kHex[byte >> 4]);
      file.push_back(kHex[byte & 0xF]);
    }
  }
  return directory / file;
}

// Who may have made a lock file that is opened.
enum class LockFileOwner { kCallerOrRoot, kAnyone };

// Opens the lock file without following a link and without blocking on a FIFO. Only a regular
// file can be a lock: a link, folder, FIFO or the like under the name is refused with
// kErrorInvalidHandle. With kCallerOrRoot a file of another user than the caller and root is
// refused with kErrorAccessDenied: the directory is world-writable, so what another user put
// there is never trusted. Whoever can
// open the file can hold the name, a reader through a read lock, so the caller's own file is kept
// to mode 0600. Every failure's text names the lock file.
int OpenLockFile(const std::filesystem::path& path, int flags, LockFileOwner owner, Error* error) {
  const std::string open_call = "open " + path.string();
  const auto refuse = [&](std::uint32_t code, const char* why) {
    FailCall(error, open_call, code, why);
    return -1;
  };
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) {
      return refuse(kErrorInvalidHandle, "a link or folder is under the lock's name");
    }
    FailFromErrno(error, open_call.c_str(), errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    FailFromErrno(error, open_call.c_str(), saved);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(kErrorInvalidHandle, "what is under the lock's name is not a file");
  }
  const uid_t caller = ::geteuid();
  if (owner == LockFileOwner::kCallerOrRoot && st.st_uid != caller && st.st_uid != 0) {
    ::close(fd);
    return refuse(kErrorAccessDenied, "the lock file belongs to another user");
  }
  if (st.st_uid == caller && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    const int saved = errno;
    ::close(fd);
    FailFromErrno(error, ("fchmod " + path.string()).c_str(), saved);
    return -1;
  }
  return fd;
}

// A length of zero reaches to the end of the file however large it grows, so an empty file can be
// locked. The F_OFD commands require l_pid to be zero.
struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;
  return lock;
}

// How a lock name maps onto POSIX: a lock name (e.g. u"Global\\Updater") is one file in
// kPosixLockDirectory, named "tvlock." followed by the name's UTF-8 bytes with every byte outside
// [A-Za-z0-9._-] written as %XX (so different names never share a file). Holding the lock is an
// open-file-description write lock (fcntl F_OFD_SETLK) on that file, which the kernel drops when
// the holder's descriptor closes or the process dies. The file itself stays behind; its presence
// means nothing. The descriptor is close-on-exec, so a started process does not inherit a lock. A
// lock file is made readable and writable by its owner only, since anyone who can open it can
// hold (or, with a read lock, block) the name. The lock directory is world-writable, so a lock
// file of another user than the caller and root is never taken, and a link, folder or FIFO under
// a name is no lock.
class PosixNamedLock final : public NamedLock {
 public:
  explicit PosixNamedLock(int fd) : fd_(fd) {}
  ~PosixNamedLock() override { ::close(fd_); }  // closing the description drops the lock

 private:
  int fd_;
};

// Opens (creating) the lock file `path` and takes a write lock on all of it.
std::unique_ptr<NamedLock> TakeLockFile(const std::filesystem::path& path, Error* error) {
  const int fd = OpenLockFile(path, O_RDWR | O_CREAT, LockFileOwner::kCallerOrRoot, error);
  if (fd < 0) return nullptr;
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EAGAIN || saved == EACCES) {
      errno = EEXIST;
      Fail(error, kErrorAlreadyExists, "the named lock is held by another holder");
    } else {
      FailFromErrno(error, ("fcntl(F_OFD_SETLK) " + path.string()).c_str(), saved);
    }
    return nullptr;
  }
  return std::make_unique<PosixNamedLock>(fd);
}

class PosixProcessServices final : public ProcessServices {
 public:
  explicit PosixProcessServices(std::filesystem::path lock_directory)
      : lock_directory_(std::move(lock_directory)) {}

  std::unique_ptr<NamedLock> CreateNamedLock(std::u16string_view name, Error* error) override {
    const std::optional<std::filesystem::path> path = LockFilePath(lock_directory_, name);
    if (!path) {
      Fail(error, kErrorInvalidParameter, "invalid lock name");
      return nullptr;
    }
    return TakeLockFile(*path, error);
  }

  std::unique_ptr<NamedLock> CreateFileLock(const std::filesystem::path& path,
                                            Error* error) override {
    return TakeLockFile(path, error);
  }

  // Any user's regular file is asked: a lock held on it means a holder runs, whoever made the
  // file. Anything else under the name can hold no lock, so nobody holds the name.
  bool NamedLockExists(std::u16string_view name, bool* exists, Error* error) override {
    *exists = false;
    const std::optional<std::filesystem::path> path = LockFilePath(lock_directory_, name);
    if (!path) return Fail(error, kErrorInvalidParameter, "invalid lock name");
    Error open_error;
    const int fd = OpenLockFile(*path, O_RDONLY, LockFileOwner::kAnyone, &open_error);
    if (fd < 0) {
      // Never created, or nothing a holder could lock: nobody holds it.
      if (open_error.code == kErrorFileNotFound || open_error.code == kErrorInvalidHandle) {
        return true;
      }
      if (error != nullptr) *error = open_error;
      return false;
    }
    // Asks whether a write lock could be placed; places nothing.
    struct flock lock = WholeFileWriteLock();
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
    const int saved = errno;
    ::close(fd);
    if (!asked)
      return FailFromErrno(error, ("fcntl(F_OFD_GETLK) " + path->string()).c_str(), saved);
    *exists = lock.l_type != F_UNLCK;
    return true;
  }

  bool StartProcess(const std::filesystem::path& executable,
                    const std::filesystem::path& current_directory, std::int64_t* process_id,
                    Error* error) override {
    if (!executable.is_absolute() || !current_directory.is_absolute()) {
      errno = EINVAL;
      return Fail(error, kErrorInvalidParameter, "executable and directory must be absolute");
    }
    posix_spawn_file_actions_t actions;
    // The posix_spawn functions return their error number and need not set errno, so it is copied
    // there for LastError.
    if (const int result = posix_spawn_file_actions_init(&actions); result != 0) {
      errno = result;
      return FailFromErrno(error, "posix_spawn_file_actions_init", result);
    }
    int result = posix_spawn_file_actions_addchdir_np(&actions, current_directory.c_str());
    // The child keeps descriptors 0 to 2; everything from 3 up is closed in it.
    if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    if (result == 0) {
      std::string program = executable.string();
      // The child gets its own path as argv[0] and no further arguments.
      char* argv[] = {program.data(), nullptr};
      result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
      errno = result;
      return FailFromErrno(error, "posix_spawn", result);
    }
    if (process_id != nullptr) *process_id = pid;
    return true;
  }

  bool GetModulePath(std::filesystem::path* path, Error* error) override {
    std::vector<char> buffer(512);
    while (true) {
      const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (length < 0) return FailFromErrno(error, "readlink", errno);
      // readlink cuts a long path without an error, so a completely filled buffer may hold only
      // part of it. Just a shorter result is known to be whole, and its length is used because
      // readlink adds no terminating zero.
      if (static_cast<std::size_t>(length) < buffer.size()) {
        *path = std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        return true;
      }
      // The buffer grows from 512 in steps of 512, and a path that still fills 32768 bytes is
      // given up.
      if (buffer.size() >= 32768) return FailFromErrno(error, "readlink", ENAMETOOLONG);
      buffer.resize(buffer.size() + 512);
    }
  }

  std::uint32_t LastError() override { return internal::LastNotedError(); }

 private:
  const std::filesystem::path lock_directory_;
};

}  // namespace

ProcessServices& SystemProcessServices() {
  static PosixProcessServices services(kPosixLockDirectory);
  return services;
}

void HardenElevatedProcess() {}

std::unique_ptr<ProcessServices> internal::NewProcessServicesForLockDirectory(
    std::filesystem::path lock_directory) {
  // Each call makes a separate object, yet two objects with the same directory still compete for a
  // name, because the locks live in the files.
  return std::make_unique<PosixProcessServices>(std::move(lock_directory));
}

}  // namespace platform
