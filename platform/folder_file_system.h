// Working inside a folder that other users can write: every name is resolved from a directory
// held open, one element at a time, and no link or junction is ever followed.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace platform {

// Opens the folders of relative paths below a directory held open, one element at a time through
// Directory::OpenDirectory: a link or junction on the way is refused, and a folder renamed or
// replaced meanwhile is never reached through its old name. The folders of the last path stay
// open, so the paths of a sorted list open each folder once. Not thread-safe.
class FolderResolver {
 public:
  explicit FolderResolver(Directory& root) : root_(root) {}

  // The folder `relative` itself: the root for an empty path or ".". Its elements must be names
  // (no root, no "." or ".."; else kErrorInvalidName). Null with `error` when a folder on the way
  // cannot be opened (kErrorStoppedOnSymlink for a link). Valid until the next call.
  [[nodiscard]] Directory* Open(const std::filesystem::path& relative, Error* error);
  // The folder that holds the last element of `relative`, and that element as `*name`. Null
  // with `error` as Open, and for an empty path (kErrorInvalidName).
  [[nodiscard]] Directory* ParentOf(const std::filesystem::path& relative,
                                    std::filesystem::path* name, Error* error);

 private:
  Directory& root_;
  // The folders open below the root, outermost first, each with its name.
  std::vector<std::pair<std::filesystem::path, std::unique_ptr<Directory>>> chain_;
};

// A FileSystem confined to one directory held open. Every path must name `root_path` (the path
// the root was opened with) or lie below it, lexically; anything else fails with
// kErrorAccessDenied. Paths are resolved through a FolderResolver, so no link or junction below
// the root is followed, and files are opened as Directory::OpenFile opens them (`no_follow`
// always). Code that writes by path (reports, packages) thus works inside a folder others can
// write without being steered out of it.
//
// Differences from the system's file system: not thread-safe (one thread at a time); the root
// itself opens only with FileAccess::kAttributes or kReadAttributes, and is neither removed nor
// renamed; RenameFile without `replace_existing` checks the target's absence before moving, not in
// one step; MarkExecutable is not offered (kErrorInvalidFunction).
class FolderFileSystem final : public FileSystem {
 public:
  // `root` must outlive this object.
  FolderFileSystem(Directory& root, const std::filesystem::path& root_path);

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
  // `path` below the root; false with kErrorAccessDenied when it is outside.
  bool Relative(const std::filesystem::path& path, std::filesystem::path* relative, Error* error);
  // The folder holding `path`'s last element, and that element. Null for the root itself.
  Directory* ParentOf(const std::filesystem::path& path, std::filesystem::path* name,
                      Error* error);

  FolderResolver resolver_;
  Directory& root_;
  const std::filesystem::path root_path_;  // lexically normal, no trailing separator
};

}  // namespace platform
