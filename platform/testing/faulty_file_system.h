// One file system for tests that break, watch or steer the file layer: it passes every call on to
// a real file system, through the folders and files it opens as well, and lets a test add checks
// before a call and actions after it instead of deriving a file system of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace platform::testing {

// The calls passed on. A path call of the file system, the same call of a held folder and, where
// there is one, the call on an open handle count as one operation (see FileCall::via).
enum class FileOp {
  kOpenFile,
  kOpenDirectory,
  kGetInfo,  // FileSystem::GetFileInfo, Directory::GetEntryInfo, and GetInfo of a handle
  kSetAttributes,
  kSetLastWriteTime,
  kList,
  kRemoveFile,  // RemoveFile and RemoveUnchangedFile
  kMakeDirectory,
  kRemoveDirectory,
  kRename,
  kMarkExecutable,
  kGetFullPath,
  // An open file's own calls.
  kRead,
  kWrite,
  kFlush,
  kGetSize,
  kRewind,
  kClose,
};

// How the call was made: by path, by name inside a held folder, on an open file, or on a held
// folder itself.
enum class FileVia { kPath, kInFolder, kFile, kFolder };

struct FileCall {
  FileOp op = FileOp::kOpenFile;
  FileVia via = FileVia::kPath;
  // What the call is about, in full: a held folder's calls join the folder's path and the name.
  std::filesystem::path path;
  std::filesystem::path to;  // kRename: the destination, in full
  // kOpenFile, and every call on the file it opened.
  FileAccess access = FileAccess::kRead;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  unsigned share = 0;
  std::uint32_t attributes = 0;  // kSetAttributes
  // kRead: the room offered; kWrite: the bytes offered. A check may lower it: only so many bytes
  // reach the file.
  std::size_t size = 0;
  std::uint64_t offset = 0;  // kRead, kWrite: the bytes read or written through this handle before
  // What the call did, for an action to see or change: the bytes a kRead read or a kWrite wrote,
  // a kList's entries, a kGetInfo's information. Empty or null in the calls log.
  std::span<std::uint8_t> read;
  std::span<const std::uint8_t> written;
  std::vector<DirectoryEntry>* entries = nullptr;
  FileInfo* info = nullptr;
};

// REQUIRES: it outlives the files and folders it opened.
class FaultyFileSystem final : public FileSystem {
 public:
  // Runs before a call; false fails the call with the error the check set, unseen by the target.
  using Check = std::function<bool(FileCall& call, Error* error)>;
  // Runs after a call the target made, with its result; returns the result the caller gets.
  using Action = std::function<bool(FileCall& call, bool ok, Error* error)>;

  explicit FaultyFileSystem(FileSystem& target = SystemFileSystem()) : target_(target) {}

  // Checks and actions run in the order added, on the calling thread; add them before the calls
  // they are meant for begin.
  void Before(Check check) { checks_.push_back(std::move(check)); }
  void After(Action action) { actions_.push_back(std::move(action)); }
  // Every call that `matches` picks fails with `code` and `text`.
  void Fail(std::function<bool(const FileCall&)> matches, std::uint32_t code, std::string text);

  // What the calls so far were (thread-safe): how many of `op`, the share mode of every file
  // opened to be read, in order.
  int Count(FileOp op) const;
  std::vector<unsigned> ReadShares() const;
  void ClearCalls();
  // The most files held open at once (a handle counts until it is destroyed) since the last call.
  int TakeMostOpenFiles();

  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override;
  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& path,
                                           Error* error) override;
  bool GetFileInfo(const std::filesystem::path& path, FileInfo* info, Error* error) override;
  bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                     Error* error) override;
  bool SetLastWriteTime(const std::filesystem::path& path, FileTime time, Error* error) override;
  bool RemoveFile(const std::filesystem::path& path, Error* error) override;
  bool MakeDirectory(const std::filesystem::path& path, Error* error) override;
  bool RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) override;
  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool replace_existing, Error* error) override;
  bool ListDirectory(const std::filesystem::path& folder, std::vector<DirectoryEntry>* entries,
                     Error* error) override;
  bool MarkExecutable(const std::filesystem::path& path, Error* error) override;
  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override;

 private:
  class Folder;
  class FaultyFile;

  // Records `call`, runs the checks, then `forward` (the target's call) and the actions.
  bool Pass(FileCall& call, Error* error, const std::function<bool()>& forward);
  std::unique_ptr<File> Opened(FileCall& call, Error* error,
                               const std::function<std::unique_ptr<File>()>& open);
  std::unique_ptr<Directory> Held(FileCall& call, Error* error,
                                  const std::function<std::unique_ptr<Directory>()>& open);

  FileSystem& target_;
  std::vector<Check> checks_;
  std::vector<Action> actions_;
  mutable std::mutex mutex_;
  std::vector<FileCall> calls_;  // what they handed back left out
  int open_files_ = 0;
  int most_open_files_ = 0;
};

// Every call of `op`.
inline std::function<bool(const FileCall&)> CallsOf(FileOp op) {
  return [op](const FileCall& call) { return call.op == op; };
}

// True for access that may change a file: anything but reading it or its attributes.
inline bool Changes(FileAccess access) {
  return access != FileAccess::kRead && access != FileAccess::kAttributes &&
         access != FileAccess::kReadAttributes;
}

}  // namespace platform::testing
