// SHA-256 of bytes in memory and of whole files, over the hash and file services. The programs'
// own entry points (the update lists' file hash, the package digests) and the tests use these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/sha256.h"

namespace platform {

// No limit on the size of a hashed file.
inline constexpr std::uint64_t kAnyFileSize = std::numeric_limits<std::uint64_t>::max();

// SHA-256 of `data` (empty data give the digest of no bytes). False, with `error` naming the
// failed call, when the provider cannot hash.
[[nodiscard]] bool Sha256OfBytes(HashProvider& hashes, std::span<const std::uint8_t> data,
                                 Sha256Digest* digest, Error* error);

// SHA-256 of what `file` holds from its current position to its end, read in 64 KiB blocks into
// a buffer kept per thread (made on a thread's first call and reused, so hashing allocates
// nothing after that). With a `max_size`, a file whose size is larger fails before anything is
// read, and one that grows past it while it is read fails too (kErrorFileTooLarge). False, with
// `error` naming the failed call, when a read or the hash fails. Any thread; `file` is used by
// this thread only for the call.
[[nodiscard]] bool Sha256OfFileContents(File& file, HashProvider& hashes, Sha256Digest* digest,
                                        Error* error, std::uint64_t max_size = kAnyFileSize);

// Sha256OfFileContents of the file at `path`, opened for reading only and shared with readers,
// writers and deleters (as a standard stream is on Windows).
[[nodiscard]] bool Sha256OfFile(FileSystem& files, HashProvider& hashes,
                                const std::filesystem::path& path, Sha256Digest* digest,
                                Error* error, std::uint64_t max_size = kAnyFileSize);

}  // namespace platform
