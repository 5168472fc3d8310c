// Forwarding wrappers: a test derives from one and overrides only the call it breaks.
#pragma once

#include <utility>

#include "platform/file_system.h"

namespace platform::testing {

// Owns the file it wraps, which must not be null, as no call checks for it. Each call goes
// straight to the target, so overriding one leaves the others as they were: an overridden Write is
// not consulted by Flush or Close.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}

  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    return target_->Read(buffer, read, error);
  }
  bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    return target_->Write(data, written, error);
  }
  bool Flush(Error* error) override { return target_->Flush(error); }
  bool GetSize(std::uint64_t* size, Error* error) override { return target_->GetSize(size, error); }
  bool GetInfo(FileInfo* info, Error* error) override { return target_->GetInfo(info, error); }
  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return target_->SetAttributes(attributes, error);
  }
  bool SetLastWriteTime(FileTime time, Error* error) override {
    return target_->SetLastWriteTime(time, error);
  }
  bool Rewind(Error* error) override { return target_->Rewind(error); }
  // The wrapped file object stays alive after this; it is destroyed with the wrapper.
  bool Close(Error* error) override { return target_->Close(error); }

 protected:
  // For overrides that let some calls through: target().Read reaches the wrapped file, while a
  // plain Read inside the override would call itself.
  File& target() { return *target_; }

 private:
  std::unique_ptr<File> target_;
};

// Owns the directory it wraps, which must not be null. What it opens comes back as the target made
// it, without a wrapper, so overrides here have no effect on calls made on those files and
// folders.
class DirectoryWrapper : public Directory {
 public:
  explicit DirectoryWrapper(std::unique_ptr<Directory> target) : target_(std::move(target)) {}

  bool GetInfo(FileInfo* info, Error* error) override { return target_->GetInfo(info, error); }
  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return target_->SetAttributes(attributes, error);
  }
  bool List(std::vector<DirectoryEntry>* entries, Error* error) override {
    return target_->List(entries, error);
  }
  bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info, Error* error) override {
    return target_->GetEntryInfo(name, info, error);
  }
  // To break a call on an opened file, override this and wrap the result in a class derived from
  // FileWrapper, after checking it for null, since FileWrapper dereferences its target unchecked.
  std::unique_ptr<File> OpenFile(const std::filesystem::path& name, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    return target_->OpenFile(name, access, disposition, options, error);
  }
  bool RemoveFile(const std::filesystem::path& name, Error* error) override {
    return target_->RemoveFile(name, error);
  }
  // Goes to the target's own RemoveUnchangedFile, so an override of RemoveFile does not catch it;
  // a test that breaks every removal has to override both.
  bool RemoveUnchangedFile(const std::filesystem::path& name, std::uint64_t size,
                           FileTime last_write_time, Error* error) override {
    return target_->RemoveUnchangedFile(name, size, last_write_time, error);
  }
  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                           Error* error) override {
    return target_->OpenDirectory(name, error);
  }
  bool MakeDirectory(const std::filesystem::path& name, Error* error) override {
    return target_->MakeDirectory(name, error);
  }
  bool RemoveEmptyDirectory(const std::filesystem::path& name, Error* error) override {
    return target_->RemoveEmptyDirectory(name, error);
  }
  // A wrapped destination is handed on as the directory it wraps.
  bool RenameFile(const std::filesystem::path& name, Directory& to,
                  const std::filesystem::path& to_name, Error* error) override {
    // The pointer form of the cast gives null, not an exception, for a directory that is not a
    // wrapper, and that one is passed on as it is. One layer comes off per wrapper on the source:
    // with both sides wrapped twice, the outer call strips one layer, the inner call the other,
    // and the innermost directory gets an unwrapped destination.
    auto* wrapper = dynamic_cast<DirectoryWrapper*>(&to);
    return target_->RenameFile(name, wrapper != nullptr ? wrapper->target() : to, to_name, error);
  }

 protected:
  Directory& target() { return *target_; }

 private:
  std::unique_ptr<Directory> target_;
};

// Holds only a reference, so the target has to outlive the wrapper. Overrides here catch calls
// made by path; the same work done through a directory from OpenDirectory goes to the target's
// object and bypasses them.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    return target_.OpenFile(path, access, disposition, options, error);
  }
  // A test that must also catch calls made through held folders overrides this and returns a class
  // derived from DirectoryWrapper.
  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& path,
                                           Error* error) override {
    return target_.OpenDirectory(path, error);
  }
  bool GetFileInfo(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    return target_.GetFileInfo(path, info, error);
  }
  bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                     Error* error) override {
    return target_.SetAttributes(path, attributes, error);
  }
  bool SetLastWriteTime(const std::filesystem::path& path, FileTime time, Error* error) override {
    return target_.SetLastWriteTime(path, time, error);
  }
  bool RemoveFile(const std::filesystem::path& path, Error* error) override {
    return target_.RemoveFile(path, error);
  }
  bool MakeDirectory(const std::filesystem::path& path, Error* error) override {
    return target_.MakeDirectory(path, error);
  }
  bool RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) override {
    return target_.RemoveEmptyDirectory(path, error);
  }
  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                bool replace_existing, Error* error) override {
    return target_.RenameFile(from, to, replace_existing, error);
  }
  bool ListDirectory(const std::filesystem::path& folder, std::vector<DirectoryEntry>* entries,
                     Error* error) override {
    return target_.ListDirectory(folder, entries, error);
  }
  bool MarkExecutable(const std::filesystem::path& path, Error* error) override {
    return target_.MarkExecutable(path, error);
  }
  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override {
    return target_.GetFullPath(path, full, error);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

}  // namespace platform::testing
