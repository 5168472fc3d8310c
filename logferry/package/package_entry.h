// One package entry: a source file turned into stored bytes with its digest, and stored bytes
// turned back into the original bytes. Plus the SHA-256 routines the package format relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "logferry/package/package_types.h"

namespace logferry {

// Reads `input.source_file` whole (at most 67108864 bytes, may be empty) and fills `entry`:
// digest of the original bytes, last-write time in Unix ms (a time before 1970 fails), and the
// stored bytes. The entry is compressed only when the compressed form is strictly shorter; any
// compressor failure leaves it stored, never fails it. False for an unsafe archive path, a source
// code outside 1 to 3, a UTF-8 path over 4096 bytes, or a read, attribute or hash failure.
[[nodiscard]] bool build_package_entry(PackageServices& services, const PackageInput& input,
                                       PackageEntry& entry);

// Turns `stored_bytes` back into the original bytes described by `entry` (compression, original
// size, stored size, digest). True only when `original` then holds exactly original size bytes
// whose SHA-256 equals the entry's digest. `failed` (optional) names the check that failed.
[[nodiscard]] bool decode_package_entry(PackageServices& services,
                                        std::span<const std::uint8_t> stored_bytes,
                                        const PackageEntryInfo& entry,
                                        std::vector<std::uint8_t>& original,
                                        PackageCheck* failed = nullptr);

// SHA-256 of `length` bytes at `data` (null only when `length` is 0). False when `digest` is null,
// data are missing or the provider fails.
[[nodiscard]] bool sha256_buffer(platform::HashProvider& hashes, const std::uint8_t* data,
                                 std::size_t length, platform::Sha256Digest* digest);

// SHA-256 of a whole file of at most 67108864 bytes.
[[nodiscard]] bool sha256_file(platform::FileSystem& files, platform::HashProvider& hashes,
                               const std::filesystem::path& path, platform::Sha256Digest* digest);

namespace internal {

// Reads exactly `buffer.size()` bytes; false on an error or an early end of file.
[[nodiscard]] bool read_exact(platform::File& file, std::span<std::uint8_t> buffer);

// Reads a whole file of at most `max_size` bytes into `bytes`.
[[nodiscard]] bool read_whole_file(platform::FileSystem& files, const std::filesystem::path& path,
                                   std::uint64_t max_size, std::vector<std::uint8_t>& bytes);

}  // namespace internal
}  // namespace logferry
