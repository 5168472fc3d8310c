/*
 * Turns one source file into a package entry and turns an entry's stored bytes back into the
 * original. Building checks the path and source, reads the file, hashes the original bytes and
 * keeps a compressed form only when it is shorter. Decoding goes the other way and accepts the
 * result only when its size and SHA-256 match the entry. Both report through fail(), and an output
 * they have partly filled means nothing after false.
 */
#include "logferry/package/package_entry.h"

#include <algorithm>
#include <utility>

#include "logferry/package/package_text.h"
#include "platform/file_hash.h"

namespace logferry {
namespace internal {

// One Read may deliver less than was asked, so this loops until the buffer is full. For 64 bytes,
// reads of 40 and 24 give kDone, while 40 and then 0 give kEnded. An empty buffer is kDone without
// any read. Only kFailed comes with an error from the call.
ReadResult read_exact(platform::File& file, std::span<std::uint8_t> buffer,
                      platform::Error* error) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t read = 0;
    if (!file.Read(buffer.subspan(done), &read, error)) return ReadResult::kFailed;
    if (read == 0) return ReadResult::kEnded;
    done += read;
  }
  return ReadResult::kDone;
}

// Returns false on every path, so callers can write "return fail(...)" whether or not they were
// given a fault. For kSourceOpen at index 2 the reason reads "the source file cannot be opened
// (entry 2): " followed by the detail.
bool fail(PackageFault* fault, PackageCheck check, std::uint32_t entry_index,
          const platform::Error& error, std::string_view detail) {
  if (fault == nullptr) return false;
  fault->check = check;
  fault->entry_index = entry_index;
  fault->error = error;
  fault->reason = describe_package_check(check);
  if (is_entry_check(check)) fault->reason += " (entry " + std::to_string(entry_index) + ")";
  // The caller's detail comes first, then the error's own text, then a message made from its code.
  // With none of these, the reason ends after the check's text and entry number.
  if (detail.empty()) detail = error.text;
  if (detail.empty() && error.code != platform::kErrorSuccess) {
    fault->reason += ": " + platform::FormatApiError("a platform call failed", error.code);
  } else if (!detail.empty()) {
    fault->reason += ": ";
    fault->reason += detail;
  }
  return false;
}

}  // namespace internal

namespace {

// The compressed form of `original` when it is strictly shorter; nullopt otherwise. Every
// compressor failure lands here as "not shorter".
std::optional<std::vector<std::uint8_t>> compress_if_smaller(
    platform::CompressionService& compression, std::span<const std::uint8_t> original) {
  // This also keeps the fallback capacity of original.size() - 1 from becoming zero.
  if (original.size() < 2) return std::nullopt;  // nothing shorter than one byte
  std::unique_ptr<platform::Compressor> compressor =
      compression.CreateCompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
  if (compressor == nullptr) return std::nullopt;
  std::size_t needed = 0;
  // Asked with no buffer only for the size; the call's own result says "buffer too small".
  static_cast<void>(compressor->Compress(original, {}, &needed, nullptr));
  // Windows answers with the size that guarantees success, in buffer mode at least the input's,
  // so a reported size that saves nothing is no answer: the output buffer is then one byte
  // shorter than the original, and a result that does not fit ("buffer too small") is stored.
  const std::size_t capacity =
      needed != 0 && needed < original.size() ? needed : original.size() - 1;
  // For a 1000-byte original, a reported size of 1200 or 0 gives 999 bytes here, and a reported
  // 600 gives 600.
  std::vector<std::uint8_t> packed(capacity, 0);
  std::size_t produced = 0;
  // A produced size above the buffer must be refused, or the resize below would append zeros that
  // the compressor never wrote.
  if (!compressor->Compress(original, packed, &produced, nullptr) || produced >= original.size() ||
      produced > packed.size()) {
    return std::nullopt;
  }
  // Cuts off the unused tail, which would otherwise be counted in stored_size and written to the
  // package.
  packed.resize(produced);
  return packed;
}

}  // namespace

// Path and source are checked before the file is opened, so a refused input costs no I/O. The
// entry is first touched after the file has been read completely; a digest failure after that
// still leaves it half filled.
bool internal::build_entry(PackageServices& services, const PackageInput& input,
                           std::uint32_t index, PackageEntry* entry, PackageFault* fault,
                           std::mutex* open_lock) {
  const auto failed = [&](PackageCheck check, const platform::Error& error = {},
                          std::string_view detail = {}) {
    return fail(fault, check, index, error, detail);
  };
  if (!is_safe_archive_path(input.archive_path)) return failed(PackageCheck::kPathUnsafe);
  if (input.source < kSourceUnassigned || input.source > kSourceReport) {
    return failed(PackageCheck::kSource);
  }
  std::optional<std::string> utf8_path = to_utf8_strict(input.archive_path);
  if (!utf8_path) return failed(PackageCheck::kPathEncoding);
  // The limit counts UTF-8 bytes, not characters: 1500 characters of three bytes each make 4500
  // bytes and exceed 4096.
  if (utf8_path->size() > kMaxArchivePathBytes) return failed(PackageCheck::kPathLength);

  platform::Error error;
  std::vector<std::uint8_t> original;
  platform::FileInfo info;
  {
    // Holds no mutex when open_lock is null, as for a caller that builds a single entry. Should
    // opening throw, its destructor releases the lock.
    std::unique_lock<std::mutex> opening;
    if (open_lock != nullptr) opening = std::unique_lock(*open_lock);
    // An input's own open function takes precedence over its source_file path.
    std::unique_ptr<platform::File> file =
        input.open ? input.open(&error)
                   : services.files.OpenFile(
                         input.source_file, platform::FileAccess::kRead,
                         platform::FileDisposition::kOpenExisting,
                         platform::FileOpenOptions{.share = platform::kShareAll}, &error);
    // Released once the file is open, so that other workers can open theirs while this one reads.
    // The ownership test is needed because unlock() throws when no lock is held.
    if (opening.owns_lock()) opening.unlock();
    if (file == nullptr) return failed(PackageCheck::kSourceOpen, error);
    std::uint64_t size = 0;
    if (!file->GetSize(&size, &error)) return failed(PackageCheck::kSourceOpen, error);
    // Tested before the allocation, so an oversized file never claims memory.
    if (size > kMaxEntrySize) return failed(PackageCheck::kSourceSize);
    original.assign(static_cast<std::size_t>(size), 0);
    // The size taken above is binding: a file that grows meanwhile is read only up to it, and one
    // that shrinks gives kEnded. An empty file is kDone at once and becomes an entry of zero
    // bytes.
    switch (read_exact(*file, original, &error)) {
      case ReadResult::kDone: break;
      case ReadResult::kEnded: return failed(PackageCheck::kSourceRead, {}, "the file ended early");
      case ReadResult::kFailed: return failed(PackageCheck::kSourceRead, error);
    }
    // The time of the file that was read, not of whatever its name names by now.
    if (!file->GetInfo(&info, &error)) return failed(PackageCheck::kSourceInfo, error);
  }
  entry->archive_path = input.archive_path;
  entry->archive_path_utf8 = std::move(*utf8_path);
  entry->source = input.source;
  entry->original_size = original.size();
  // A time before 1970 has no Unix milliseconds: it travels as the earliest the entry can hold,
  // so such a file is still delivered.
  entry->modified_unix_ms = info.last_write_time < platform::kFileTimeOfUnixEpoch
                                ? 0
                                : platform::FileTimeToUnixMs(info.last_write_time);

  // The digest covers the original bytes, not the stored form, so decode_entry can check the
  // result of decompression with it.
  if (!sha256_buffer(services.hashes, original.data(), original.size(), &entry->sha256, &error)) {
    return failed(PackageCheck::kSourceDigest, error);
  }

  // The original buffer becomes the stored bytes unless a shorter compressed form replaces it, so
  // a file is never held twice.
  entry->compression = kCompressionStored;
  std::optional<std::vector<std::uint8_t>> packed;
  if (!original.empty()) packed = compress_if_smaller(services.compression, original);
  if (packed) {
    entry->stored_bytes = std::move(*packed);
    entry->compression = kCompressionXpressHuff;
  } else {
    entry->stored_bytes = std::move(original);
  }
  // Taken from the bytes actually kept. For an uncompressed entry it therefore equals
  // original_size, which decode_entry insists on.
  entry->stored_size = entry->stored_bytes.size();
  return true;
}

// Sizes are checked before anything is allocated or copied. After false, original may hold partial
// or unverified bytes, for instance when only the digest did not match, so use it only after true.
bool internal::decode_entry(PackageServices& services, std::span<const std::uint8_t> stored_bytes,
                            const PackageEntryInfo& entry, std::uint32_t index,
                            std::vector<std::uint8_t>* original, PackageFault* fault) {
  const auto failed = [&](PackageCheck check, const platform::Error& error = {},
                          std::string_view detail = {}) {
    return fail(fault, check, index, error, detail);
  };
  // This size comes from the entry header and sets the allocation below, so a damaged value must
  // be stopped here.
  if (entry.original_size > kMaxEntrySize) return failed(PackageCheck::kOriginalSize);
  if (stored_bytes.size() != entry.stored_size) return failed(PackageCheck::kStoredSize);
  original->assign(static_cast<std::size_t>(entry.original_size), 0);
  platform::Error error;
  switch (entry.compression) {
    case kCompressionStored:
      // Equal sizes are what keep the copy inside the buffer: 10 stored bytes against an original
      // size of 8 would run past its end.
      if (entry.original_size != entry.stored_size) return failed(PackageCheck::kCompression);
      std::copy(stored_bytes.begin(), stored_bytes.end(), original->begin());
      break;
    case kCompressionXpressHuff: {
      std::unique_ptr<platform::Decompressor> decompressor =
          services.compression.CreateDecompressor(platform::kCompressAlgorithmXpressHuff, &error);
      if (decompressor == nullptr) return failed(PackageCheck::kDecompress, error);
      std::size_t produced = 0;
      if (!decompressor->Decompress(stored_bytes, *original, &produced, &error)) {
        return failed(PackageCheck::kDecompress, error);
      }
      // A shorter result would leave the zeros from the assignment above at the end of the buffer.
      if (produced != original->size()) {
        return failed(PackageCheck::kDecompress, {},
                      "decompressed to " + std::to_string(produced) + " bytes");
      }
      break;
    }
    default:
      return failed(PackageCheck::kCompression);
  }
  platform::Sha256Digest digest{};
  // Both this failure and a mismatch are reported as kDigest; only this one carries the error of a
  // failed call.
  if (!sha256_buffer(services.hashes, original->data(), original->size(), &digest, &error)) {
    return failed(PackageCheck::kDigest, error);
  }
  if (digest != entry.sha256) return failed(PackageCheck::kDigest);
  return true;
}

// For a single entry outside a package: the index is fixed at 0, so a reason that names an entry
// says "entry 0", and no lock guards the opening.
bool build_package_entry(PackageServices& services, const PackageInput& input, PackageEntry* entry,
                         PackageFault* fault) {
  return internal::build_entry(services, input, 0, entry, fault);
}

bool decode_package_entry(PackageServices& services, std::span<const std::uint8_t> stored_bytes,
                          const PackageEntryInfo& entry, std::vector<std::uint8_t>* original,
                          PackageFault* fault) {
  return internal::decode_entry(services, stored_bytes, entry, 0, original, fault);
}

bool sha256_buffer(platform::HashProvider& hashes, const std::uint8_t* data, std::size_t length,
                   platform::Sha256Digest* digest, platform::Error* error) {
  // A null pointer is accepted with length 0, since an empty vector's data() may be null and empty
  // files are valid entries.
  if (digest == nullptr || (data == nullptr && length != 0)) {
    return platform::Fail(error, platform::kErrorInvalidParameter, "no digest or no data");
  }
  return platform::Sha256OfBytes(hashes, {data, length}, digest, error);
}

}  // namespace logferry
