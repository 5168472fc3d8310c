/*
 * Converts the package's file header and entry headers between structs and little-endian bytes at
 * fixed offsets. Both directions go through one pair of helpers that shift byte by byte, so the
 * result does not depend on the machine's byte order. Each encoder and its decoder must keep the
 * same offsets and widths. Decoding judges nothing: limits, magic and version are left to the
 * caller.
 */
#include "logferry/package/package_codec.h"

#include <cstring>
#include <limits>

namespace logferry::internal {
namespace {

// Writes the low byte first: 0x0102 with width 2 becomes 02 01. Bits beyond width are dropped
// silently, so the value must fit, and width must not exceed 8.
void store_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte and shifts it up as lower ones follow: 40 00 (hex) gives 0x0040,
// which is 64.
std::uint64_t load_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

}  // namespace

bool add_checked(std::uint64_t& sum, std::uint64_t value) {
  // Compares with the room that is left, because adding first could wrap around and hide the
  // overflow.
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

std::array<std::uint8_t, kPackageHeaderSize> encode_file_header(const PackageHeader& header) {
  // The fields end at offset 40; zero-filling here is what sets the 24 reserved bytes after them.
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
  // A 9-byte path gives 73 bytes. The path must not be empty, since an element is addressed at
  // kEntryHeaderSize below. Bytes 6 and 7 stay zero as reserved.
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

// The length comes back separately because the path follows the header and is still to be read. It
// is unchecked, so the caller must test it before sizing a buffer by it.
PackageEntryInfo decode_entry_head(const std::array<std::uint8_t, kEntryHeaderSize>& bytes,
                                   std::uint64_t* path_length) {
  *path_length = load_le(&bytes[0], 4);
  PackageEntryInfo entry;
  entry.compression = bytes[4];
  entry.source = bytes[5];
  entry.original_size = load_le(&bytes[8], 8);
  entry.stored_size = load_le(&bytes[16], 8);
  entry.modified_unix_ms = load_le(&bytes[24], 8);
  std::memcpy(entry.sha256.data(), &bytes[32], entry.sha256.size());
  return entry;
}

}  // namespace logferry::internal
