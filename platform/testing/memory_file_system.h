// A file system of one read-only file held in memory, for fuzzers and tests that feed bytes to
// code that reads a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/file_system.h"

namespace platform::testing {

// Serves one block of bytes as a read-only file, so code that reads through the file system
// interface can be fed from memory. The file system hands out a new file object for each
// successful open, and each has its own read position, so two opens don't disturb one another.
// Neither type copies the bytes: they hold the caller's pointer, so the buffer must outlive the
// file system and the files opened from it. Calls that would change something are refused with an
// access error.
class MemoryFile final : public File {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error*) override {
    // The position never passes the size, so this subtraction can't wrap. With 10 bytes and a
    // 4-byte buffer, successive reads give 4, 4, 2 and then 0; the end of the file is a successful
    // read of zero bytes.
    const std::size_t n = std::min(buffer.size(), size_ - position_);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(buffer.data(), data_ + position_, n);
    position_ += n;
    *read = n;
    return true;
  }
  bool Write(std::span<const std::uint8_t>, std::size_t*, Error* error) override {
    return Fail(error, kErrorAccessDenied, "read-only");
  }
  bool Flush(Error*) override { return true; }
  bool GetSize(std::uint64_t* size, Error*) override {
    *size = size_;
    return true;
  }
  bool GetInfo(FileInfo* info, Error*) override {
    *info = {kAttributeNormal, size_, 0, {}};
    return true;
  }
  bool SetAttributes(std::uint32_t, Error* error) override {
    return Fail(error, kErrorAccessDenied, "read-only");
  }
  bool SetLastWriteTime(FileTime, Error* error) override {
    return Fail(error, kErrorAccessDenied, "read-only");
  }
  bool Rewind(Error*) override {
    position_ = 0;
    return true;
  }
  bool Close(Error*) override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// One read-only file, whatever its name; every other call fails.
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::unique_ptr<File> OpenFile(const std::filesystem::path&, FileAccess access, FileDisposition,
                                 const FileOpenOptions&, Error* error) override {
    // The path, disposition and options are ignored; only the access decides. Anything but plain
    // read access is refused here, before a file object exists.
    if (access != FileAccess::kRead) {
      Fail(error, kErrorAccessDenied, "read-only");
      return nullptr;
    }
    return std::make_unique<MemoryFile>(data_, size_);
  }
  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path&, Error* error) override {
    Denied(error);
    return nullptr;
  }
  bool GetFileInfo(const std::filesystem::path&, FileInfo*, Error* e) override { return Denied(e); }
  bool SetAttributes(const std::filesystem::path&, std::uint32_t, Error* e) override {
    return Denied(e);
  }
  bool SetLastWriteTime(const std::filesystem::path&, FileTime, Error* e) override {
    return Denied(e);
  }
  bool RemoveFile(const std::filesystem::path&, Error* e) override { return Denied(e); }
  bool MakeDirectory(const std::filesystem::path&, Error* e) override { return Denied(e); }
  bool RemoveEmptyDirectory(const std::filesystem::path&, Error* e) override { return Denied(e); }
  bool RenameFile(const std::filesystem::path&, const std::filesystem::path&, bool,
                  Error* e) override {
    return Denied(e);
  }
  bool ListDirectory(const std::filesystem::path&, std::vector<DirectoryEntry>*,
                     Error* e) override {
    return Denied(e);
  }
  bool GetFullPath(const std::filesystem::path&, std::filesystem::path*, Error* e) override {
    return Denied(e);
  }

 private:
  // Passes on the false that Fail returns, so the bool overrides can return this call directly.
  static bool Denied(Error* error) { return Fail(error, kErrorAccessDenied, "read-only"); }
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace platform::testing
