// A folder of the POSIX file system held open as itself: names inside it are resolved against
// its descriptor.
#include "platform/posix/directory_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/posix/error_posix.h"
#include "platform/posix/file_posix.h"

namespace platform::internal {
namespace {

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

  bool GetInfo(FileInfo* info, Error* error) override { return InfoOfDescriptor(fd_, info, error); }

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
    const int fd = DescriptorOf(*file);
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
}  // namespace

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

std::unique_ptr<Directory> OpenDirectoryAt(int dirfd, const std::filesystem::path& path,
                                           const std::filesystem::path& reported_path,
                                           Error* error) {
  const int fd = OpenRetrying(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace platform::internal
