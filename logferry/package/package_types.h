// Types and limits of the ".tvlog" package: one file holding a 64-byte file header, a JSON
// manifest and the entries, each with its own 64-byte header, archive path and stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/compression.h"
#include "platform/file_system.h"
#include "platform/sha256.h"

namespace logferry {

inline constexpr std::uint64_t kMaxPackageFileSize = 67108864;  // whole package, bytes
inline constexpr std::uint64_t kMaxEntrySize = 67108864;        // original and stored, per entry
inline constexpr std::size_t kMaxPackageEntries = 10000;
inline constexpr std::uint32_t kMaxManifestLength = 4194304;
inline constexpr std::uint32_t kMaxArchivePathBytes = 4096;
inline constexpr std::size_t kPackageHeaderSize = 64;
inline constexpr std::size_t kEntryHeaderSize = 64;
inline constexpr std::uint16_t kPackageVersion = 1;

// Where an entry came from.
inline constexpr std::uint8_t kSourceUnassigned = 1;  // accepted; never written by this system
inline constexpr std::uint8_t kSourceProductLog = 2;  // "Common/TRL/..."
inline constexpr std::uint8_t kSourceReport = 3;      // "System/..."

// How an entry's bytes are stored.
inline constexpr std::uint8_t kCompressionStored = 0;
inline constexpr std::uint8_t kCompressionXpressHuff = 1;

// The services the package code uses; the caller owns them and keeps them alive for the call.
struct PackageServices {
  platform::FileSystem& files;
  platform::HashProvider& hashes;
  platform::CompressionService& compression;
  platform::Clock& clock;
};

// One file to pack.
struct PackageInput {
  PackageInput() = default;
  PackageInput(std::filesystem::path source_file_, std::u16string archive_path_,
               std::uint8_t source_,
               std::function<std::unique_ptr<platform::File>(platform::Error*)> open_ = {},
               bool optional_ = false)
      : source_file(std::move(source_file_)),
        archive_path(std::move(archive_path_)),
        source(source_),
        open(std::move(open_)),
        optional(optional_) {}

  std::filesystem::path source_file;
  std::u16string archive_path;  // must pass is_safe_archive_path
  std::uint8_t source = 0;      // 1 to 3
  // When set, opens the source file for reading in place of opening `source_file` by path (for
  // example through a folder held open, refusing a file that is not the one expected); null with
  // `error` when it cannot.
  std::function<std::unique_ptr<platform::File>(platform::Error* error)> open;
  // An input that cannot become an entry (its archive path refused or too long, its file not
  // opened, read or hashed, or too large) is left out of the package instead of failing it.
  bool optional = false;
};

// One entry as the reader reports it (no bytes).
struct PackageEntryInfo {
  std::u16string archive_path;
  std::uint8_t source = 0;
  std::uint8_t compression = kCompressionStored;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::uint64_t modified_unix_ms = 0;
  platform::Sha256Digest sha256{};
  friend bool operator==(const PackageEntryInfo&, const PackageEntryInfo&) = default;
};

// One entry as the writer holds it: what the reader reports, plus the path as stored and the
// stored bytes.
struct PackageEntry : PackageEntryInfo {
  std::string archive_path_utf8;  // no terminator, 1 to 4096 bytes
  std::vector<std::uint8_t> stored_bytes;
};

struct PackageInfo {
  std::uint64_t created_unix_ms = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t file_size = 0;
  platform::Sha256Digest sha256{};  // of the whole package file
  std::vector<PackageEntryInfo> entries;  // in file order
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

// The reader's checks, in the order it makes them, then the failures of the writer's own steps.
// Callers that only need a verdict ignore it; the inspector tool names the check that failed.
enum class PackageCheck : std::uint8_t {
  kPassed,
  kOpen,               // the file cannot be opened or its size read
  kFileSize,           // not 64 to 67108864 bytes
  kHeaderRead,
  kMagic,
  kVersion,
  kHeaderSize,
  kEntryCount,         // not 1 to 10000
  kManifestLength,     // not 1 to 4194304
  kManifestRead,       // the manifest runs past the end of the file
  kEntryHeaderRead,
  kPathLength,         // not 1 to 4096
  kStoredSize,         // above 67108864, or not the number of stored bytes given
  kSource,             // not 1 to 3
  kPathRead,
  kPathEncoding,       // not strict UTF-8
  kPathUnsafe,         // refused by is_safe_archive_path
  kStoredRead,         // the stored bytes run past the end of the file
  kOriginalSize,       // above 67108864
  kCompression,        // unknown code, or a stored entry whose sizes differ
  kDecompress,         // no decompressor, corrupt data or a length other than the original size
  kDigest,             // SHA-256 of the decoded bytes cannot be computed or differs
  kSizeOverflow,       // a running total left 64 bits
  kTotalOriginalSize,  // sum of original sizes differs from the file header
  kTotalStoredSize,    // sum of stored sizes differs from the file header
  kTrailingBytes,      // bytes after the last entry
  kFileDigest,         // the whole file cannot be read again and hashed
  kRefusedByCaller,    // an entry visitor of read_package said stop
  kRead,               // a read of the package file failed (not its end: the call itself)
  // write_package's steps. kPathUnsafe, kPathEncoding, kPathLength, kSource, kSizeOverflow and
  // kManifestLength name the writer's failures of those rules too.
  kInputCount,         // no input, or more than 10000
  kSourceOpen,         // a source file cannot be opened or its size read
  kSourceSize,         // a source file is larger than 67108864 bytes
  kSourceRead,         // a source file cannot be read whole
  kSourceInfo,         // a source file's attributes cannot be read
  kSourceDigest,       // the SHA-256 of a source file's bytes cannot be computed
  kCreate,             // the package file cannot be created or truncated
  kWrite,              // a write to the package file failed or wrote nothing
  kFlush,              // the package file cannot be flushed or closed
};

// English text for a check ("entry SHA-256 does not match").
const char* describe_package_check(PackageCheck check);

// True for the checks that concern one entry (for the writer: one input, by the same index).
bool is_entry_check(PackageCheck check);

// Why a package call failed: the check, for entry checks the zero-based entry index, the failed
// platform call's error when one failed, and an English reason that says all of it:
// "<check>[ (entry <index>)][: <detail>]", where the detail of a failed call is its error text in
// the form "<call> failed [<code>] <message>" (platform::FormatApiError).
struct PackageFault {
  PackageCheck check = PackageCheck::kPassed;
  std::uint32_t entry_index = 0;
  platform::Error error;  // code 0 when no platform call failed (the content failed a check)
  std::string reason;     // empty while nothing failed
};

}  // namespace logferry
