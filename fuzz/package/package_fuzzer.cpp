// Feeds arbitrary bytes to verify_package as the contents of a package file held in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "logferry/package/package.h"
#include "platform/testing/fake_clock.h"

namespace {

class MemoryFile final : public platform::File {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, platform::Error*) override {
    const std::size_t n = std::min(buffer.size(), size_ - position_);
    if (n != 0) std::memcpy(buffer.data(), data_ + position_, n);
    position_ += n;
    *read = n;
    return true;
  }
  bool Write(std::span<const std::uint8_t>, std::size_t*, platform::Error* error) override {
    return platform::Fail(error, platform::kErrorAccessDenied, "read-only");
  }
  bool Flush(platform::Error*) override { return true; }
  bool GetSize(std::uint64_t* size, platform::Error*) override {
    *size = size_;
    return true;
  }
  bool GetInfo(platform::FileInfo* info, platform::Error*) override {
    *info = {platform::kAttributeNormal, size_, 0, {}};
    return true;
  }
  bool SetAttributes(std::uint32_t, platform::Error* error) override {
    return platform::Fail(error, platform::kErrorAccessDenied, "read-only");
  }
  bool SetLastWriteTime(platform::FileTime, platform::Error* error) override {
    return platform::Fail(error, platform::kErrorAccessDenied, "read-only");
  }
  bool Rewind(platform::Error*) override {
    position_ = 0;
    return true;
  }
  bool Close(platform::Error*) override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// One read-only file, whatever its name; every other call fails.
class MemoryFileSystem final : public platform::FileSystem {
 public:
  MemoryFileSystem(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::unique_ptr<platform::File> OpenFile(const std::filesystem::path&,
                                           platform::FileAccess access, platform::FileDisposition,
                                           const platform::FileOpenOptions&,
                                           platform::Error* error) override {
    if (access != platform::FileAccess::kRead) {
      platform::Fail(error, platform::kErrorAccessDenied, "read-only");
      return nullptr;
    }
    return std::make_unique<MemoryFile>(data_, size_);
  }
  std::unique_ptr<platform::Directory> OpenDirectory(const std::filesystem::path&,
                                                     platform::Error* error) override {
    Denied(error);
    return nullptr;
  }
  bool GetFileInfo(const std::filesystem::path&, platform::FileInfo*, platform::Error* e) override {
    return Denied(e);
  }
  bool SetAttributes(const std::filesystem::path&, std::uint32_t, platform::Error* e) override {
    return Denied(e);
  }
  bool SetLastWriteTime(const std::filesystem::path&, platform::FileTime,
                        platform::Error* e) override {
    return Denied(e);
  }
  bool RemoveFile(const std::filesystem::path&, platform::Error* e) override { return Denied(e); }
  bool MakeDirectory(const std::filesystem::path&, platform::Error* e) override {
    return Denied(e);
  }
  bool RemoveEmptyDirectory(const std::filesystem::path&, platform::Error* e) override {
    return Denied(e);
  }
  bool RenameFile(const std::filesystem::path&, const std::filesystem::path&, bool,
                platform::Error* e) override {
    return Denied(e);
  }
  bool ListDirectory(const std::filesystem::path&, std::vector<platform::DirectoryEntry>*,
                     platform::Error* e) override {
    return Denied(e);
  }
  bool GetFullPath(const std::filesystem::path&, std::filesystem::path*,
                   platform::Error* e) override {
    return Denied(e);
  }

 private:
  static bool Denied(platform::Error* error) {
    return platform::Fail(error, platform::kErrorAccessDenied, "read-only");
  }
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFileSystem files(data, size);
  platform::testing::FakeClock clock;
  logferry::PackageServices services{files, platform::SystemHashProvider(),
                                     platform::SystemCompression(), clock};
  logferry::PackageInfo info;
  logferry::PackageFault fault;
  const bool ok = logferry::verify_package(services, "fuzz.tvlog", &info, &fault);
  // What the reader reports must agree with what it accepted.
  if (ok) {
    if (fault.check != logferry::PackageCheck::kPassed || info.file_size != size ||
        info.entries.empty()) {
      __builtin_trap();
    }
    std::uint64_t original = 0;
    for (const logferry::PackageEntryInfo& entry : info.entries) {
      if (!logferry::is_safe_archive_path(entry.archive_path)) __builtin_trap();
      original += entry.original_size;
    }
    if (original != info.total_original_size) __builtin_trap();
  } else if (fault.check == logferry::PackageCheck::kPassed) {
    __builtin_trap();
  }
  return 0;
}
