#include "logferry/package/package_reader.h"

#include <optional>
#include <string_view>
#include <utility>

#include "logferry/package/entry_pipeline.h"
#include "logferry/package/package_codec.h"
#include "logferry/package/package_text.h"

namespace logferry::internal {

bool read_package_on(PackageServices& services, const std::filesystem::path& package_path,
                     PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault,
                     unsigned decoders) {
  *info = PackageInfo{};
  if (fault != nullptr) *fault = {};
  platform::Error error;
  std::unique_ptr<platform::File> file = services.files.OpenFile(
      package_path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
      platform::FileOpenOptions{.share = platform::kShareAll}, &error);
  if (file == nullptr) return fail(fault, PackageCheck::kOpen, 0, error);
  return read_package_from(services, *file, info, visitor, fault, decoders);
}

bool read_package_from(PackageServices& services, platform::File& file, PackageInfo* info,
                       const PackageEntryVisitor& visitor, PackageFault* fault, unsigned decoders) {
  std::uint32_t index = 0;
  platform::Error error;
  std::optional<EntryDecoder> decoder;
  // The first failure in file order: an entry still being decoded may have failed before this.
  const auto fail = [&](PackageCheck check) {
    if (decoder && decoder->first_failure(info, fault)) return false;
    return internal::fail(fault, check, index, error);
  };
  *info = PackageInfo{};
  if (fault != nullptr) *fault = {};

  std::uint64_t file_size = 0;
  if (!file.GetSize(&file_size, &error)) return fail(PackageCheck::kOpen);
  if (file_size < kPackageHeaderSize || file_size > kMaxPackageFileSize) {
    return fail(PackageCheck::kFileSize);
  }
  // A hash that fails fails the digest check, after every other check has passed.
  PackageReader reader(file, file_size, services.hashes);
  // A read that ran past the promised end fails its check; a read call that failed fails kRead.
  const auto read_failed = [&](PackageCheck check) {
    if (!reader.failed_call()) return fail(check);
    error = reader.error();
    return fail(PackageCheck::kRead);
  };

  std::array<std::uint8_t, kPackageHeaderSize> head{};
  if (!reader.read(head)) return read_failed(PackageCheck::kHeaderRead);
  const PackageHeader header = decode_file_header(head);
  if (header.magic != kMagic) return fail(PackageCheck::kMagic);
  if (header.version != kPackageVersion) return fail(PackageCheck::kVersion);
  if (header.header_size != kPackageHeaderSize) return fail(PackageCheck::kHeaderSize);
  if (header.entry_count < 1 || header.entry_count > kMaxPackageEntries) {
    return fail(PackageCheck::kEntryCount);
  }
  if (header.manifest_length < 1 || header.manifest_length > kMaxManifestLength) {
    return fail(PackageCheck::kManifestLength);
  }
  info->created_unix_ms = header.created_unix_ms;
  info->total_original_size = header.total_original_size;

  if (!reader.skip(header.manifest_length)) return read_failed(PackageCheck::kManifestRead);
  if (decoders > 0 && !visitor) decoder.emplace(services, decoders);

  std::uint64_t sum_original = 0;
  std::uint64_t sum_stored = 0;
  std::vector<std::uint8_t> path_bytes;
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> original;
  for (; index < header.entry_count; ++index) {
    if (decoder && decoder->failed()) break;
    std::array<std::uint8_t, kEntryHeaderSize> entry_head{};
    if (!reader.read(entry_head)) return read_failed(PackageCheck::kEntryHeaderRead);
    std::uint64_t path_length = 0;
    PackageEntryInfo entry = decode_entry_head(entry_head, &path_length);
    if (path_length < 1 || path_length > kMaxArchivePathBytes) {
      return fail(PackageCheck::kPathLength);
    }
    if (entry.stored_size > kMaxEntrySize) return fail(PackageCheck::kStoredSize);
    if (entry.source < kSourceUnassigned || entry.source > kSourceReport) {
      return fail(PackageCheck::kSource);
    }

    if (!reader.read(path_length, path_bytes)) return read_failed(PackageCheck::kPathRead);
    std::optional<std::u16string> path = from_utf8_strict(
        std::string_view(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size()));
    if (!path) return fail(PackageCheck::kPathEncoding);
    if (!is_safe_archive_path(*path)) return fail(PackageCheck::kPathUnsafe);
    entry.archive_path = std::move(*path);

    if (!reader.read(entry.stored_size, stored)) return read_failed(PackageCheck::kStoredRead);
    if (decoder) {
      decoder->add(index, entry, std::exchange(stored, {}));
    } else if (!decode_entry(services, stored, entry, index, &original, fault)) {
      return false;
    }
    std::vector<std::uint8_t>().swap(stored);
    if (!add_checked(sum_original, entry.original_size) ||
        !add_checked(sum_stored, entry.stored_size)) {
      return fail(PackageCheck::kSizeOverflow);
    }
    if (visitor && !visitor(entry, original)) return fail(PackageCheck::kRefusedByCaller);
    std::vector<std::uint8_t>().swap(original);
    info->entries.push_back(std::move(entry));
  }

  if (decoder && decoder->first_failure(info, fault)) return false;
  if (sum_original != info->total_original_size) return fail(PackageCheck::kTotalOriginalSize);
  if (sum_stored != header.total_stored_size) return fail(PackageCheck::kTotalStoredSize);
  if (!reader.at_end()) return read_failed(PackageCheck::kTrailingBytes);

  info->file_size = file_size;
  if (!reader.digest(&info->sha256, &error)) return fail(PackageCheck::kFileDigest);
  return true;
}

}  // namespace logferry::internal
