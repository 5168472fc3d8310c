// One package entry: a source file turned into stored bytes with its digest, and stored bytes
// turned back into the original bytes. Plus the SHA-256 routines the package format relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "logferry/package/package_types.h"

namespace logferry {

// Reads the source file whole (at most 67108864 bytes, may be empty; through `input.open` when
// set, else `input.source_file`) and fills `entry`: digest of the original bytes, last-write time
// of the open file in Unix ms (0 for a time before 1970), and the
// stored bytes. The entry is compressed only when the compressed form is strictly shorter; any
// compressor failure leaves it stored, never fails it. False for an unsafe archive path, a source
// code outside 1 to 3, a UTF-8 path over 4096 bytes, or a read, attribute or hash failure; `fault`
// (optional) then says which, with the failed call's error.
[[nodiscard]] bool build_package_entry(PackageServices& services, const PackageInput& input,
                                       PackageEntry* entry, PackageFault* fault = nullptr);

// Turns `stored_bytes` back into the original bytes described by `entry` (compression, original
// size, stored size, digest). True only when `original` then holds exactly original size bytes
// whose SHA-256 equals the entry's digest. `fault` (optional) names the check that failed.
[[nodiscard]] bool decode_package_entry(PackageServices& services,
                                        std::span<const std::uint8_t> stored_bytes,
                                        const PackageEntryInfo& entry,
                                        std::vector<std::uint8_t>* original,
                                        PackageFault* fault = nullptr);

// SHA-256 of `length` bytes at `data` (null only when `length` is 0). False when `digest` is null,
// data are missing or the provider fails (`error`, optional, then names the failed call).
[[nodiscard]] bool sha256_buffer(platform::HashProvider& hashes, const std::uint8_t* data,
                                 std::size_t length, platform::Sha256Digest* digest,
                                 platform::Error* error = nullptr);

namespace internal {

enum class ReadResult { kDone, kEnded, kFailed };

// Reads exactly `buffer.size()` bytes: kEnded when the file ends first, kFailed (with `error`)
// when a read call fails.
[[nodiscard]] ReadResult read_exact(platform::File& file, std::span<std::uint8_t> buffer,
                                    platform::Error* error);

// Fills `fault` (when given) with the check, the entry index, the failed call's error (code 0
// for none) and the reason "<check>[ (entry <index>)][: <detail>]", where the detail is `detail`
// when given, else the error's text. Returns false.
bool fail(PackageFault* fault, PackageCheck check, std::uint32_t entry_index,
          const platform::Error& error = {}, std::string_view detail = {});

// build_package_entry and decode_package_entry for the entry at `index` of a package.
// build_entry opens the source file while holding `open_lock` (when given), so that threads
// building entries side by side never open files at the same time: neither `input.open` nor a
// folder-confined file system is thread-safe. The read, hash and compression run unlocked.
[[nodiscard]] bool build_entry(PackageServices& services, const PackageInput& input,
                               std::uint32_t index, PackageEntry* entry, PackageFault* fault,
                               std::mutex* open_lock = nullptr);
[[nodiscard]] bool decode_entry(PackageServices& services,
                                std::span<const std::uint8_t> stored_bytes,
                                const PackageEntryInfo& entry, std::uint32_t index,
                                std::vector<std::uint8_t>* original, PackageFault* fault);

}  // namespace internal
}  // namespace logferry
