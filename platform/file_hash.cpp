/*
 * Feeds bytes to a fresh hash object per call and finishes it into a digest. Sha256OfFile opens
 * the path and hands the file to Sha256OfFileContents, which reads it block by block. The first
 * step that fails ends the call with false.
 */
#include "platform/file_hash.h"

#include <memory>
#include <string>

namespace platform {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

// Made on the thread's first hash and reused by every later one on that thread.
std::span<std::uint8_t> ThreadReadBuffer() {
  // Each thread has its own buffer, so hashes on different threads can't overwrite each other's
  // blocks.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kReadBlock);
  return {buffer.get(), kReadBlock};
}

bool FailTooLarge(Error* error, std::uint64_t max_size) {
  return Fail(error, kErrorFileTooLarge,
              "the file holds more than " + std::to_string(max_size) + " bytes");
}

}  // namespace

bool Sha256OfBytes(HashProvider& hashes, std::span<const std::uint8_t> data, Sha256Digest* digest,
                   Error* error) {
  const std::unique_ptr<Sha256Hash> hash = hashes.NewSha256(error);
  if (!hash) return false;
  // Empty data skip Update and go straight to Finish, which then gives the digest of no bytes.
  if (!data.empty() && !hash->Update(data, error)) return false;
  return hash->Finish(digest, error);
}

bool Sha256OfFileContents(File& file, HashProvider& hashes, Sha256Digest* digest, Error* error,
                          std::uint64_t max_size) {
  // With a limit of 3, a four-byte file is refused here, before a hash is created.
  if (max_size != kAnyFileSize) {
    std::uint64_t size = 0;
    if (!file.GetSize(&size, error)) return false;
    if (size > max_size) return FailTooLarge(error, max_size);
  }
  const std::unique_ptr<Sha256Hash> hash = hashes.NewSha256(error);
  if (!hash) return false;
  const std::span<std::uint8_t> buffer = ThreadReadBuffer();
  std::uint64_t total = 0;
  for (;;) {
    std::size_t read = 0;
    if (!file.Read(buffer, &read, error)) return false;
    if (read == 0) break;
    total += read;
    // Catches a file that grew after the size check, before the excess block is hashed. With
    // kAnyFileSize the test can't be true.
    if (total > max_size) return FailTooLarge(error, max_size);
    // The next Read overwrites the buffer, so this block must be hashed first.
    if (!hash->Update(buffer.first(read), error)) return false;
  }
  return hash->Finish(digest, error);
}

bool Sha256OfFile(FileSystem& files, HashProvider& hashes, const std::filesystem::path& path,
                  Sha256Digest* digest, Error* error, std::uint64_t max_size) {
  const std::unique_ptr<File> file =
      files.OpenFile(path, FileAccess::kRead, FileDisposition::kOpenExisting,
                     FileOpenOptions{.share = kShareAll}, error);
  if (!file) return false;
  return Sha256OfFileContents(*file, hashes, digest, error, max_size);
}

}  // namespace platform
