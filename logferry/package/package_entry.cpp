#include "logferry/package/package_entry.h"

#include <algorithm>
#include <utility>

#include "logferry/package/package_text.h"

namespace logferry {
namespace internal {

bool read_exact(platform::File& file, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t read = 0;
    if (!file.Read(buffer.subspan(done), &read, nullptr) || read == 0) {
      return false;
    }
    done += read;
  }
  return true;
}

bool read_whole_file(platform::FileSystem& files, const std::filesystem::path& path,
                     std::uint64_t max_size, std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<platform::File> file =
      files.OpenFile(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
                     platform::FileOpenOptions{.share = platform::kShareAll}, nullptr);
  if (file == nullptr) return false;
  std::uint64_t size = 0;
  if (!file->GetSize(&size, nullptr) || size > max_size) return false;
  bytes.assign(static_cast<std::size_t>(size), 0);
  return read_exact(*file, bytes);
}

}  // namespace internal

namespace {

// The compressed form of `original` when it is strictly shorter; nullopt otherwise. Every
// compressor failure lands here as "not shorter".
std::optional<std::vector<std::uint8_t>> compress_if_smaller(
    platform::CompressionService& compression, std::span<const std::uint8_t> original) {
  std::unique_ptr<platform::Compressor> compressor =
      compression.CreateCompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
  if (compressor == nullptr) return std::nullopt;
  std::size_t needed = 0;
  // Asked with no buffer only for the size; the call's own result says "buffer too small".
  static_cast<void>(compressor->Compress(original, {}, &needed, nullptr));
  if (needed == 0 || needed >= original.size()) return std::nullopt;
  std::vector<std::uint8_t> packed(needed, 0);
  std::size_t produced = 0;
  if (!compressor->Compress(original, packed, &produced, nullptr) || produced >= original.size() ||
      produced > packed.size()) {
    return std::nullopt;
  }
  packed.resize(produced);
  return packed;
}

}  // namespace

bool build_package_entry(PackageServices& services, const PackageInput& input,
                         PackageEntry& entry) {
  if (!is_safe_archive_path(input.archive_path)) return false;
  if (input.source < kSourceUnassigned || input.source > kSourceReport) return false;
  std::optional<std::string> utf8_path = to_utf8_strict(input.archive_path);
  if (!utf8_path || utf8_path->size() > kMaxArchivePathBytes) return false;

  std::vector<std::uint8_t> original;
  if (!internal::read_whole_file(services.files, input.source_file, kMaxEntrySize, original)) {
    return false;
  }
  entry.archive_path = input.archive_path;
  entry.archive_path_utf8 = std::move(*utf8_path);
  entry.source = input.source;
  entry.original_size = original.size();

  platform::FileInfo info;
  if (!services.files.GetFileInfo(input.source_file, &info, nullptr)) return false;
  if (info.last_write_time < platform::kFileTimeOfUnixEpoch) return false;
  entry.modified_unix_ms = platform::FileTimeToUnixMs(info.last_write_time);

  if (!sha256_buffer(services.hashes, original.data(), original.size(), &entry.sha256)) {
    return false;
  }

  // The original buffer becomes the stored bytes unless a shorter compressed form replaces it, so
  // a file is never held twice.
  entry.compression = kCompressionStored;
  std::optional<std::vector<std::uint8_t>> packed;
  if (!original.empty()) packed = compress_if_smaller(services.compression, original);
  if (packed) {
    entry.stored_bytes = std::move(*packed);
    entry.compression = kCompressionXpressHuff;
  } else {
    entry.stored_bytes = std::move(original);
  }
  entry.stored_size = entry.stored_bytes.size();
  return true;
}

bool decode_package_entry(PackageServices& services, std::span<const std::uint8_t> stored_bytes,
                          const PackageEntryInfo& entry, std::vector<std::uint8_t>& original,
                          PackageCheck* failed) {
  const auto fail = [failed](PackageCheck check) {
    if (failed != nullptr) *failed = check;
    return false;
  };
  if (entry.original_size > kMaxEntrySize) return fail(PackageCheck::kOriginalSize);
  if (stored_bytes.size() != entry.stored_size) return fail(PackageCheck::kStoredSize);
  original.assign(static_cast<std::size_t>(entry.original_size), 0);
  switch (entry.compression) {
    case kCompressionStored:
      if (entry.original_size != entry.stored_size) return fail(PackageCheck::kCompression);
      std::copy(stored_bytes.begin(), stored_bytes.end(), original.begin());
      break;
    case kCompressionXpressHuff: {
      std::unique_ptr<platform::Decompressor> decompressor =
          services.compression.CreateDecompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
      if (decompressor == nullptr) return fail(PackageCheck::kDecompress);
      std::size_t produced = 0;
      if (!decompressor->Decompress(stored_bytes, original, &produced, nullptr) ||
          produced != original.size()) {
        return fail(PackageCheck::kDecompress);
      }
      break;
    }
    default:
      return fail(PackageCheck::kCompression);
  }
  platform::Sha256Digest digest{};
  if (!sha256_buffer(services.hashes, original.data(), original.size(), &digest) ||
      digest != entry.sha256) {
    return fail(PackageCheck::kDigest);
  }
  return true;
}

bool sha256_buffer(platform::HashProvider& hashes, const std::uint8_t* data, std::size_t length,
                   platform::Sha256Digest* digest) {
  if (digest == nullptr || (data == nullptr && length != 0)) return false;
  std::unique_ptr<platform::Sha256Hash> hash = hashes.NewSha256(nullptr);
  if (hash == nullptr) return false;
  if (length != 0 && !hash->Update({data, length}, nullptr)) return false;
  return hash->Finish(digest, nullptr);
}

bool sha256_file(platform::FileSystem& files, platform::HashProvider& hashes,
                 const std::filesystem::path& path, platform::Sha256Digest* digest) {
  std::vector<std::uint8_t> bytes;
  if (!internal::read_whole_file(files, path, kMaxEntrySize, bytes)) return false;
  return sha256_buffer(hashes, bytes.data(), bytes.size(), digest);
}

}  // namespace logferry
