// Reading a package through an open file: sequential reads bounded by the file's size and hashed
// as they go, and the whole read with every check. Internal to the package reader and writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "logferry/package/package.h"
#include "logferry/package/package_entry.h"

namespace logferry::internal {

// read_package of the package open as `file` (from its current position, the start), with the
// entries decoded on `decoders` threads (0: on the calling thread, in turn). With threads there
// is no visitor: it would need the decoded bytes in file order.
bool read_package_from(PackageServices& services, platform::File& file, PackageInfo* info,
                       const PackageEntryVisitor& visitor, PackageFault* fault, unsigned decoders);

// read_package_from of the file at `package_path`, opened for reading.
bool read_package_on(PackageServices& services, const std::filesystem::path& package_path,
                     PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault,
                     unsigned decoders);

// Sequential reads that know how many bytes of the file remain, so no length field can make the
// reader allocate more than the file holds. A read that fails tells whether the content ran out
// (failed_call() false) or a read call failed (failed_call() true, with error()).
//
// Every byte read is hashed too, so the package's digest is that of the very bytes checked, read
// once through one handle.
class PackageReader {
 public:
  PackageReader(platform::File& file, std::uint64_t file_size, platform::HashProvider& hashes)
      : file_(file), remaining_(file_size), hash_(hashes.NewSha256(&digest_error_)) {}

  bool read(std::span<std::uint8_t> buffer) {
    if (buffer.size() > remaining_) return false;
    switch (read_exact(file_, buffer, &error_)) {
      case ReadResult::kDone:
        break;
      case ReadResult::kEnded:
        return false;
      case ReadResult::kFailed:
        failed_call_ = true;
        return false;
    }
    remaining_ -= buffer.size();
    if (hash_ != nullptr && !hash_->Update(buffer, &digest_error_)) hash_.reset();
    return true;
  }

  bool read(std::uint64_t length, std::vector<std::uint8_t>& bytes) {
    if (length > remaining_) return false;
    bytes.assign(static_cast<std::size_t>(length), 0);
    return read(bytes);
  }

  bool skip(std::uint64_t length) {
    if (length > remaining_) return false;
    std::array<std::uint8_t, 64 * 1024> scratch;
    while (length > 0) {
      const std::size_t chunk =
          length < scratch.size() ? static_cast<std::size_t>(length) : scratch.size();
      if (!read(std::span(scratch).first(chunk))) return false;
      length -= chunk;
    }
    return true;
  }

  // The end as the file size promised, and no byte after it (the file may have grown).
  bool at_end() {
    if (remaining_ != 0) return false;
    std::uint8_t extra = 0;
    std::size_t read_count = 0;
    if (!file_.Read(std::span(&extra, 1), &read_count, &error_)) {
      failed_call_ = true;
      return false;
    }
    return read_count == 0;
  }

  [[nodiscard]] bool failed_call() const { return failed_call_; }
  [[nodiscard]] const platform::Error& error() const { return error_; }
  // The SHA-256 of every byte read; false, with the failed hash call's error, when hashing failed.
  [[nodiscard]] bool digest(platform::Sha256Digest* digest, platform::Error* error) {
    if (hash_ == nullptr || !hash_->Finish(digest, &digest_error_)) {
      *error = digest_error_;
      return false;
    }
    return true;
  }

 private:
  platform::File& file_;
  std::uint64_t remaining_;
  platform::Error digest_error_;                // before hash_, which is made into it
  std::unique_ptr<platform::Sha256Hash> hash_;  // null once hashing failed
  bool failed_call_ = false;
  platform::Error error_;
};

}  // namespace logferry::internal
