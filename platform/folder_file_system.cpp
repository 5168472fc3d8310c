/*
 * Turns paths into names below a fixed root by comparing text alone, then carries out the
 * operation through a Directory held open. Relative cuts off the root path and refuses what falls
 * outside, and the resolver walks the remainder folder by folder. The resolver keeps the folders
 * of its last path in chain_, which later lookups reuse or cut back, so a Directory pointer it
 * returned must be used before the next lookup. The root has no parent to be looked up in, so
 * operations that accept it handle it before calling ParentOf.
 */
#include "platform/folder_file_system.h"

#include <string>

namespace platform {
namespace {

bool FailInvalidPath(Error* error) {
  return FailCall(error, "CreateFileW", kErrorInvalidName, "not a relative path of names");
}

// The root directory as a File opened for its attributes only.
class RootAttributes final : public File {
 public:
  explicit RootAttributes(Directory& root) : root_(root) {}

  bool Read(std::span<std::uint8_t>, std::size_t* read, Error* error) override {
    *read = 0;
    return NotForAttributes(error);
  }
  bool Write(std::span<const std::uint8_t>, std::size_t* written, Error* error) override {
    *written = 0;
    return NotForAttributes(error);
  }
  bool Flush(Error* error) override { return NotForAttributes(error); }
  // Succeeds with 0, unlike the other data calls: the folder counts as empty instead of failing.
  bool GetSize(std::uint64_t* size, Error*) override {
    *size = 0;
    return true;
  }
  bool GetInfo(FileInfo* info, Error* error) override { return root_.GetInfo(info, error); }
  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return root_.SetAttributes(attributes, error);
  }
  // Setting the root's time is refused, while SetAttributes above reaches the directory itself.
  bool SetLastWriteTime(FileTime, Error* error) override { return NotForAttributes(error); }
  bool Rewind(Error* error) override { return NotForAttributes(error); }
  // Nothing to release: the directory is borrowed and stays open for its owner.
  bool Close(Error*) override { return true; }

 private:
  static bool NotForAttributes(Error* error) {
    return FailCall(error, "ReadFile", kErrorInvalidFunction, "the folder itself has no data");
  }
  // Not owned, so the root must outlive a File handed out for it.
  Directory& root_;
};

}  // namespace

Directory* FolderResolver::Open(const std::filesystem::path& relative, Error* error) {
  // The whole path is checked before chain_ is touched, so a rejected path leaves the open folders
  // as they were.
  std::vector<std::filesystem::path> names;
  for (const std::filesystem::path& element : relative) {
    if (element.empty() || element == ".") continue;  // a trailing separator, or "."
    if (element == ".." || element.has_root_name() || element.has_root_directory()) {
      FailInvalidPath(error);
      return nullptr;
    }
    names.push_back(element);
  }
  // Keeps the leading folders shared with the last path. With a, b, c open and a/d asked for, kept
  // is 1: b and c are closed and only d is opened, inside a. Names are compared as text, so one
  // that differs in case is opened afresh.
  std::size_t kept = 0;
  while (kept < chain_.size() && kept < names.size() && chain_[kept].first == names[kept]) ++kept;
  chain_.resize(kept);
  for (std::size_t i = kept; i < names.size(); ++i) {
    Directory& parent = chain_.empty() ? root_ : *chain_.back().second;
    std::unique_ptr<Directory> folder = parent.OpenDirectory(names[i], error);
    // The folders opened so far stay in chain_ with their names, so it still describes a valid
    // path that the next call can build on.
    if (folder == nullptr) return nullptr;
    chain_.emplace_back(names[i], std::move(folder));
  }
  return chain_.empty() ? &root_ : chain_.back().second.get();
}

Directory* FolderResolver::ParentOf(const std::filesystem::path& relative,
                                    std::filesystem::path* name, Error* error) {
  // Normalising first folds "a/../b" to "b" without looking at a. A ".." that cannot be folded, as
  // in "../x", stays in the parent path and is refused by Open. For "a/b/c.txt" the name is c.txt
  // and a/b is opened; for "c.txt" the parent path is empty, which gives the root.
  const std::filesystem::path normal = relative.lexically_normal();
  *name = normal.filename();
  if (name->empty() || *name == "." || *name == "..") {
    FailInvalidPath(error);
    return nullptr;
  }
  return Open(normal.parent_path(), error);
}

namespace {

// Makes "/data/x/" into "/data/x". Otherwise the last element would be empty and the resolver's
// ParentOf would refuse the path. A bare root such as "/" has no relative part and keeps its
// separator.
std::filesystem::path WithoutTrailingSeparator(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

}  // namespace

FolderFileSystem::FolderFileSystem(Directory& root, const std::filesystem::path& root_path)
    : resolver_(root), root_(root), root_path_(WithoutTrailingSeparator(root_path)) {}

bool FolderFileSystem::Relative(const std::filesystem::path& path,
                                std::filesystem::path* relative, Error* error) {
  *relative = WithoutTrailingSeparator(path).lexically_relative(root_path_);
  // With the root "/data", "/data/a" gives "a", "/data" gives ".", and "/database/x" gives
  // "../database/x", which is refused because whole elements are compared, not characters. The
  // result is empty when the two have no common base, such as a relative path against an absolute
  // root; testing that first also keeps begin() from being dereferenced on an empty path.
  if (relative->empty() || *relative->begin() == "..") {
    return FailCall(error, "CreateFileW", kErrorAccessDenied, "outside the folder");
  }
  return true;
}

Directory* FolderFileSystem::ParentOf(const std::filesystem::path& path,
                                      std::filesystem::path* name, Error* error) {
  std::filesystem::path relative;
  if (!Relative(path, &relative, error)) return nullptr;
  // Refused here so that the root reports access denied; the resolver would call "." an invalid
  // name.
  if (relative == ".") {
    FailCall(error, "CreateFileW", kErrorAccessDenied, "the folder itself");
    return nullptr;
  }
  return resolver_.ParentOf(relative, name, error);
}

std::unique_ptr<File> FolderFileSystem::OpenFile(const std::filesystem::path& path,
                                                 FileAccess access, FileDisposition disposition,
                                                 const FileOpenOptions& options, Error* error) {
  std::filesystem::path relative;
  if (!Relative(path, &relative, error)) return nullptr;
  // Disposition and options play no part for the root. With other kinds of access it falls through
  // to ParentOf, which refuses it.
  if (relative == "." &&
      (access == FileAccess::kAttributes || access == FileAccess::kReadAttributes)) {
    return std::make_unique<RootAttributes>(root_);
  }
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  if (parent == nullptr) return nullptr;
  return parent->OpenFile(name, access, disposition, options, error);
}

std::unique_ptr<Directory> FolderFileSystem::OpenDirectory(const std::filesystem::path& path,
                                                           Error* error) {
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  if (parent == nullptr) return nullptr;
  // Opened anew instead of taken from the resolver's chain, so the caller owns it and later
  // lookups do not close it.
  return parent->OpenDirectory(name, error);
}

bool FolderFileSystem::GetFileInfo(const std::filesystem::path& path, FileInfo* info,
                                   Error* error) {
  std::filesystem::path relative;
  if (!Relative(path, &relative, error)) return false;
  if (relative == ".") return root_.GetInfo(info, error);
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  return parent != nullptr && parent->GetEntryInfo(name, info, error);
}

bool FolderFileSystem::SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                                     Error* error) {
  // Going through OpenFile lets this work on the root too, by way of RootAttributes.
  std::unique_ptr<File> file = OpenFile(
      path, FileAccess::kAttributes, FileDisposition::kOpenExisting, {.share = kShareAll}, error);
  return file != nullptr && file->SetAttributes(attributes, error);
}

bool FolderFileSystem::SetLastWriteTime(const std::filesystem::path& path, FileTime time,
                                        Error* error) {
  std::unique_ptr<File> file = OpenFile(
      path, FileAccess::kAttributes, FileDisposition::kOpenExisting, {.share = kShareAll}, error);
  return file != nullptr && file->SetLastWriteTime(time, error);
}

bool FolderFileSystem::RemoveFile(const std::filesystem::path& path, Error* error) {
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  return parent != nullptr && parent->RemoveFile(name, error);
}

bool FolderFileSystem::MakeDirectory(const std::filesystem::path& path, Error* error) {
  std::filesystem::path relative;
  if (!Relative(path, &relative, error)) return false;
  // The root is reported as existing, as for a folder already made, not as access denied. Only the
  // last element is created; the folders above it must exist, since the resolver only opens.
  if (relative == ".") {
    return FailCall(error, "CreateDirectoryW", kErrorAlreadyExists, "the folder itself");
  }
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  return parent != nullptr && parent->MakeDirectory(name, error);
}

bool FolderFileSystem::RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) {
  std::filesystem::path name;
  Directory* parent = ParentOf(path, &name, error);
  return parent != nullptr && parent->RemoveEmptyDirectory(name, error);
}

bool FolderFileSystem::RenameFile(const std::filesystem::path& from,
                                  const std::filesystem::path& to, bool replace_existing,
                                  Error* error) {
  std::filesystem::path from_name;
  Directory* from_parent = ParentOf(from, &from_name, error);
  if (from_parent == nullptr) return false;
  // The target's folder through a resolver of its own, so the source's stays open.
  std::filesystem::path to_relative;
  if (!Relative(to, &to_relative, error)) return false;
  // With from "a/x" and to "b/y", looking up b in resolver_ would close a and leave from_parent
  // dangling. This resolver must live until the rename below returns, because it owns to_parent.
  FolderResolver target_resolver(root_);
  std::filesystem::path to_name;
  // A target that is the root itself arrives as "." and fails here with kErrorInvalidName.
  Directory* to_parent = target_resolver.ParentOf(to_relative, &to_name, error);
  if (to_parent == nullptr) return false;
  if (!replace_existing) {
    FileInfo existing;
    // A missing target is the hoped-for outcome, so its error is not collected.
    if (to_parent->GetEntryInfo(to_name, &existing, nullptr)) {
      return FailCall(error, "MoveFileExW", kErrorAlreadyExists, "the target exists");
    }
  }
  return from_parent->RenameFile(from_name, *to_parent, to_name, error);
}

bool FolderFileSystem::ListDirectory(const std::filesystem::path& folder,
                                     std::vector<DirectoryEntry>* entries, Error* error) {
  entries->clear();
  std::filesystem::path relative;
  if (!Relative(folder, &relative, error)) return false;
  // Opens the folder itself, not its parent, so the root can be listed. The folder stays in the
  // chain, and lookups of its entries that follow reuse it.
  Directory* directory = resolver_.Open(relative, error);
  return directory != nullptr && directory->List(entries, error);
}

bool FolderFileSystem::MarkExecutable(const std::filesystem::path&, Error* error) {
  return FailCall(error, "chmod", kErrorInvalidFunction, "not offered inside a held folder");
}

// Works on text only and takes relative paths from the root: with "/data", "a/../b" gives
// "/data/b". Whether the result lies inside the root is decided by Relative when the path is used.
bool FolderFileSystem::GetFullPath(const std::filesystem::path& path,
                                   std::filesystem::path* full, Error*) {
  *full = (path.is_absolute() ? path : root_path_ / path).lexically_normal();
  return true;
}

}  // namespace platform
