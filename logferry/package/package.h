// Writing and verifying ".tvlog" packages.
//
// Layout (little-endian, no padding): a 64-byte file header ("TVLG", version 1, header size 64,
// entry count, manifest length, created_unix_ms, total original size, total stored size, 24
// reserved bytes), the manifest, then per entry a 64-byte entry header (path length, compression,
// source, 2 reserved bytes, original size, stored size, modified_unix_ms, SHA-256), the UTF-8
// archive path and the stored bytes. The file ends after the last entry's stored bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "logferry/package/package_entry.h"
#include "logferry/package/package_text.h"
#include "logferry/package/package_types.h"

namespace logferry {

// Most entries write_package builds at once. Each one in progress holds its source file (up to
// 64 MiB) and its compressed form, so this bounds the memory beyond the finished entries.
inline constexpr unsigned kMaxPackageWorkers = 4;

// Packs 1 to 10000 inputs into `package_path` (created or truncated), then verifies the written
// file. Every entry is built before the file is opened, so a bad input leaves the path untouched.
// An optional input that cannot become an entry is left out instead, its index appended to
// `left_out` (optional; cleared first); with every input left out the call fails.
// After a write or verification failure a partial or invalid file may stay; the caller removes it.
// `info` receives the verified description only on true and is unchanged on false. `fault`
// (optional) receives why it failed: the step or the input (by index) that failed, with the
// failed call's error; a failed verification keeps the reader's fault, its reason prefixed with
// "the written package fails verification: ".
//
// Entries are built (read, hashed, compressed) on `workers` threads, the calling one included,
// and the written file's entries are decoded and checked on as many while the calling thread
// reads the file: 0 means one per core of the machine; at most kMaxPackageWorkers and never more
// than the inputs. Results are taken in input order, so the file, `fault` and `left_out` are
// exactly those of one thread working entry after entry: the first input (or written entry) in
// order that fails decides, and no input after it is started once its failure is known. Every
// thread has ended when the call returns, and an exception thrown while building an entry is
// rethrown on the calling thread. Source files are opened one at a time, so `services.files` and
// `PackageInput::open` are only ever called by one thread at a time; `services.hashes` and
// `services.compression` are used from all the threads at once.
[[nodiscard]] bool write_package(PackageServices& services,
                                 const std::filesystem::path& package_path,
                                 const std::vector<PackageInput>& inputs, PackageInfo* info,
                                 PackageFault* fault = nullptr,
                                 std::vector<std::size_t>* left_out = nullptr,
                                 unsigned workers = 0);

// True when the whole file passes every check: sizes, header fields, each entry's header, path,
// decoded bytes and digest, the header totals and the end of file. Fills `info` as it goes (after
// false it holds what passed before the failing check); on true its digest is the SHA-256 of the
// whole file. `fault` (optional) receives the failed check, or kRead with the error of a read
// call that failed. The manifest and reserved bytes are not checked.
[[nodiscard]] bool verify_package(PackageServices& services,
                                  const std::filesystem::path& package_path, PackageInfo* info,
                                  PackageFault* fault = nullptr);

// The file header's fields as stored, unchecked.
struct PackageHeader {
  std::array<std::uint8_t, 4> magic{};
  std::uint16_t version = 0;
  std::uint16_t header_size = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t manifest_length = 0;
  std::uint64_t created_unix_ms = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t total_stored_size = 0;
};

// Reads the first 64 bytes of a file as a file header, without checking any field (for
// inspection; verify_package makes the checks). False when the file cannot be opened or read or
// is shorter; `fault` (optional) then says which.
[[nodiscard]] bool read_package_header(platform::FileSystem& files,
                                       const std::filesystem::path& package_path,
                                       PackageHeader* header, PackageFault* fault = nullptr);

// Called once per entry that passed its checks, with its decoded bytes; false stops the read.
using PackageEntryVisitor =
    std::function<bool(const PackageEntryInfo& entry, std::span<const std::uint8_t> original)>;

// verify_package that also hands every decoded entry to `visitor` (in file order, before the
// totals and the end of file are checked: a visitor must not trust an entry until the whole call
// returned true).
[[nodiscard]] bool read_package(PackageServices& services,
                                const std::filesystem::path& package_path, PackageInfo* info,
                                const PackageEntryVisitor& visitor, PackageFault* fault = nullptr);

}  // namespace logferry
