#include "logferry/package/package.h"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace logferry {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'L', 'G'};

void store_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t load_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

bool add_checked(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

std::array<std::uint8_t, kPackageHeaderSize> encode_file_header(const PackageHeader& header) {
  std::array<std::uint8_t, kPackageHeaderSize> bytes{};
  std::memcpy(bytes.data(), header.magic.data(), header.magic.size());
  store_le(&bytes[4], header.version, 2);
  store_le(&bytes[6], header.header_size, 2);
  store_le(&bytes[8], header.entry_count, 4);
  store_le(&bytes[12], header.manifest_length, 4);
  store_le(&bytes[16], header.created_unix_ms, 8);
  store_le(&bytes[24], header.total_original_size, 8);
  store_le(&bytes[32], header.total_stored_size, 8);
  return bytes;
}

PackageHeader decode_file_header(const std::array<std::uint8_t, kPackageHeaderSize>& bytes) {
  PackageHeader header;
  std::memcpy(header.magic.data(), bytes.data(), header.magic.size());
  header.version = static_cast<std::uint16_t>(load_le(&bytes[4], 2));
  header.header_size = static_cast<std::uint16_t>(load_le(&bytes[6], 2));
  header.entry_count = static_cast<std::uint32_t>(load_le(&bytes[8], 4));
  header.manifest_length = static_cast<std::uint32_t>(load_le(&bytes[12], 4));
  header.created_unix_ms = load_le(&bytes[16], 8);
  header.total_original_size = load_le(&bytes[24], 8);
  header.total_stored_size = load_le(&bytes[32], 8);
  return header;
}

// The entry header followed by the UTF-8 archive path.
std::vector<std::uint8_t> encode_entry_head(const PackageEntry& entry) {
  std::vector<std::uint8_t> bytes(kEntryHeaderSize + entry.archive_path_utf8.size(), 0);
  store_le(&bytes[0], entry.archive_path_utf8.size(), 4);
  bytes[4] = entry.compression;
  bytes[5] = entry.source;
  store_le(&bytes[8], entry.original_size, 8);
  store_le(&bytes[16], entry.stored_size, 8);
  store_le(&bytes[24], entry.modified_unix_ms, 8);
  std::memcpy(&bytes[32], entry.sha256.data(), entry.sha256.size());
  std::memcpy(&bytes[kEntryHeaderSize], entry.archive_path_utf8.data(),
              entry.archive_path_utf8.size());
  return bytes;
}

bool write_all(platform::File& file, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t written = 0;
    if (!file.Write(data, &written, nullptr) || written == 0 ||
        written > data.size()) {
      return false;
    }
    data = data.subspan(written);
  }
  return true;
}

// Sequential reads that know how many bytes of the file remain, so no length field can make the
// reader allocate more than the file holds.
class PackageReader {
 public:
  PackageReader(platform::File& file, std::uint64_t file_size) : file_(file), remaining_(file_size) {}

  bool read(std::span<std::uint8_t> buffer) {
    if (buffer.size() > remaining_ || !internal::read_exact(file_, buffer)) return false;
    remaining_ -= buffer.size();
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
      const std::size_t chunk = length < scratch.size() ? static_cast<std::size_t>(length)
                                                        : scratch.size();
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
    return file_.Read(std::span(&extra, 1), &read_count, nullptr) &&
           read_count == 0;
  }

 private:
  platform::File& file_;
  std::uint64_t remaining_;
};

}  // namespace

const char* describe_package_check(PackageCheck check) {
  switch (check) {
    case PackageCheck::kPassed: return "passed";
    case PackageCheck::kOpen: return "the file cannot be opened";
    case PackageCheck::kFileSize: return "file size is not 64 to 67108864 bytes";
    case PackageCheck::kHeaderRead: return "the file header cannot be read";
    case PackageCheck::kMagic: return "magic is not \"TVLG\"";
    case PackageCheck::kVersion: return "version is not 1";
    case PackageCheck::kHeaderSize: return "header size is not 64";
    case PackageCheck::kEntryCount: return "entry count is not 1 to 10000";
    case PackageCheck::kManifestLength: return "manifest length is not 1 to 4194304";
    case PackageCheck::kManifestRead: return "the manifest runs past the end of the file";
    case PackageCheck::kEntryHeaderRead: return "the entry header runs past the end of the file";
    case PackageCheck::kPathLength: return "archive path length is not 1 to 4096";
    case PackageCheck::kStoredSize: return "stored size is above 67108864 or wrong";
    case PackageCheck::kSource: return "source is not 1 to 3";
    case PackageCheck::kPathRead: return "the archive path runs past the end of the file";
    case PackageCheck::kPathEncoding: return "archive path is not valid UTF-8";
    case PackageCheck::kPathUnsafe: return "archive path is not a safe relative path";
    case PackageCheck::kStoredRead: return "the stored bytes run past the end of the file";
    case PackageCheck::kOriginalSize: return "original size is above 67108864";
    case PackageCheck::kCompression: return "compression code or stored size is invalid";
    case PackageCheck::kDecompress: return "the stored bytes do not decompress to the original size";
    case PackageCheck::kDigest: return "entry SHA-256 does not match";
    case PackageCheck::kSizeOverflow: return "size totals overflow";
    case PackageCheck::kTotalOriginalSize: return "header total original size does not match";
    case PackageCheck::kTotalStoredSize: return "header total stored size does not match";
    case PackageCheck::kTrailingBytes: return "bytes follow the last entry";
    case PackageCheck::kFileDigest: return "the package digest cannot be computed";
    case PackageCheck::kRefusedByCaller: return "the caller stopped at an entry";
  }
  return "unknown check";
}

bool write_package(PackageServices& services, const std::filesystem::path& package_path,
                   const std::vector<PackageInput>& inputs, PackageInfo& info) {
  if (inputs.empty() || inputs.size() > kMaxPackageEntries) return false;

  std::vector<PackageEntry> entries;
  entries.reserve(inputs.size());
  PackageHeader header;
  header.magic = kMagic;
  header.version = kPackageVersion;
  header.header_size = kPackageHeaderSize;
  for (const PackageInput& input : inputs) {
    PackageEntry& entry = entries.emplace_back();
    if (!build_package_entry(services, input, entry)) return false;
    if (!add_checked(header.total_original_size, entry.original_size)) return false;
    header.total_stored_size += entry.stored_size;  // each at most 64 MiB, at most 10000
  }
  header.entry_count = static_cast<std::uint32_t>(entries.size());
  header.created_unix_ms = services.clock.UnixMs();

  const std::string manifest = build_package_manifest(header.created_unix_ms, entries);
  // A longer manifest does not fit the reader's limit (nor, past 4 GiB, the length field).
  if (manifest.size() > kMaxManifestLength) return false;
  header.manifest_length = static_cast<std::uint32_t>(manifest.size());

  {
    std::unique_ptr<platform::File> file = services.files.OpenFile(
        package_path, platform::FileAccess::kWrite, platform::FileDisposition::kCreateAlways,
        platform::FileOpenOptions{.share = platform::kShareNone}, nullptr);
    if (file == nullptr) return false;
    const auto head = encode_file_header(header);
    if (!write_all(*file, head)) return false;
    if (!write_all(*file, std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()),
                                    manifest.size()))) {
      return false;
    }
    for (PackageEntry& entry : entries) {
      if (!write_all(*file, encode_entry_head(entry)) || !write_all(*file, entry.stored_bytes)) {
        return false;
      }
      std::vector<std::uint8_t>().swap(entry.stored_bytes);  // written: give the memory back
    }
    if (!file->Flush(nullptr) || !file->Close(nullptr)) return false;
  }
  entries.clear();

  PackageInfo verified;
  if (!verify_package(services, package_path, verified)) return false;
  info = std::move(verified);
  return true;
}

bool read_package_header(platform::FileSystem& files, const std::filesystem::path& package_path,
                         PackageHeader& header) {
  std::unique_ptr<platform::File> file =
      files.OpenFile(package_path, platform::FileAccess::kRead,
                     platform::FileDisposition::kOpenExisting,
                     platform::FileOpenOptions{.share = platform::kShareAll}, nullptr);
  std::array<std::uint8_t, kPackageHeaderSize> head{};
  if (file == nullptr || !internal::read_exact(*file, head)) return false;
  header = decode_file_header(head);
  return true;
}

bool verify_package(PackageServices& services, const std::filesystem::path& package_path,
                    PackageInfo& info, PackageFault* fault) {
  return read_package(services, package_path, info, nullptr, fault);
}

bool read_package(PackageServices& services, const std::filesystem::path& package_path,
                  PackageInfo& info, const PackageEntryVisitor& visitor, PackageFault* fault) {
  std::uint32_t index = 0;
  const auto fail = [&](PackageCheck check) {
    if (fault != nullptr) *fault = {check, index};
    return false;
  };
  info = PackageInfo{};
  if (fault != nullptr) *fault = {};

  std::unique_ptr<platform::File> file =
      services.files.OpenFile(package_path, platform::FileAccess::kRead,
                              platform::FileDisposition::kOpenExisting,
                              platform::FileOpenOptions{.share = platform::kShareAll}, nullptr);
  std::uint64_t file_size = 0;
  if (file == nullptr || !file->GetSize(&file_size, nullptr)) return fail(PackageCheck::kOpen);
  if (file_size < kPackageHeaderSize || file_size > kMaxPackageFileSize) {
    return fail(PackageCheck::kFileSize);
  }
  PackageReader reader(*file, file_size);

  std::array<std::uint8_t, kPackageHeaderSize> head{};
  if (!reader.read(head)) return fail(PackageCheck::kHeaderRead);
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
  info.created_unix_ms = header.created_unix_ms;
  info.total_original_size = header.total_original_size;

  if (!reader.skip(header.manifest_length)) return fail(PackageCheck::kManifestRead);

  std::uint64_t sum_original = 0;
  std::uint64_t sum_stored = 0;
  std::vector<std::uint8_t> path_bytes;
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> original;
  for (; index < header.entry_count; ++index) {
    std::array<std::uint8_t, kEntryHeaderSize> entry_head{};
    if (!reader.read(entry_head)) return fail(PackageCheck::kEntryHeaderRead);
    const std::uint64_t path_length = load_le(&entry_head[0], 4);
    PackageEntryInfo entry;
    entry.compression = entry_head[4];
    entry.source = entry_head[5];
    entry.original_size = load_le(&entry_head[8], 8);
    entry.stored_size = load_le(&entry_head[16], 8);
    entry.modified_unix_ms = load_le(&entry_head[24], 8);
    std::memcpy(entry.sha256.data(), &entry_head[32], entry.sha256.size());
    if (path_length < 1 || path_length > kMaxArchivePathBytes) {
      return fail(PackageCheck::kPathLength);
    }
    if (entry.stored_size > kMaxEntrySize) return fail(PackageCheck::kStoredSize);
    if (entry.source < kSourceUnassigned || entry.source > kSourceReport) {
      return fail(PackageCheck::kSource);
    }

    if (!reader.read(path_length, path_bytes)) return fail(PackageCheck::kPathRead);
    std::optional<std::u16string> path = from_utf8_strict(
        std::string_view(reinterpret_cast<const char*>(path_bytes.data()), path_bytes.size()));
    if (!path) return fail(PackageCheck::kPathEncoding);
    if (!is_safe_archive_path(*path)) return fail(PackageCheck::kPathUnsafe);
    entry.archive_path = std::move(*path);

    if (!reader.read(entry.stored_size, stored)) return fail(PackageCheck::kStoredRead);
    PackageCheck decode_failure = PackageCheck::kDigest;
    if (!decode_package_entry(services, stored, entry, original, &decode_failure)) {
      return fail(decode_failure);
    }
    std::vector<std::uint8_t>().swap(stored);
    if (!add_checked(sum_original, entry.original_size) ||
        !add_checked(sum_stored, entry.stored_size)) {
      return fail(PackageCheck::kSizeOverflow);
    }
    if (visitor && !visitor(entry, original)) return fail(PackageCheck::kRefusedByCaller);
    std::vector<std::uint8_t>().swap(original);
    info.entries.push_back(std::move(entry));
  }

  if (sum_original != info.total_original_size) return fail(PackageCheck::kTotalOriginalSize);
  if (sum_stored != header.total_stored_size) return fail(PackageCheck::kTotalStoredSize);
  if (!reader.at_end()) return fail(PackageCheck::kTrailingBytes);
  file.reset();

  info.file_size = file_size;
  if (!sha256_file(services.files, services.hashes, package_path, &info.sha256)) {
    return fail(PackageCheck::kFileDigest);
  }
  return true;
}

}  // namespace logferry
