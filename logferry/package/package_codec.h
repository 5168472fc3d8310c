// The byte layout of a package's file header and entry headers: each header's encoding and its
// decoding side by side, little-endian at fixed offsets. Internal to the package reader and
// writer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "logferry/package/package.h"

namespace logferry::internal {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'L', 'G'};

// `sum` += `value`; false (and `sum` unchanged) when that would pass 2^64 - 1.
bool add_checked(std::uint64_t& sum, std::uint64_t value);

std::array<std::uint8_t, kPackageHeaderSize> encode_file_header(const PackageHeader& header);
PackageHeader decode_file_header(const std::array<std::uint8_t, kPackageHeaderSize>& bytes);

// The entry header followed by the UTF-8 archive path.
std::vector<std::uint8_t> encode_entry_head(const PackageEntry& entry);
// The entry header's fields (all but the archive path, which follows it), and the path's length.
PackageEntryInfo decode_entry_head(const std::array<std::uint8_t, kEntryHeaderSize>& bytes,
                                   std::uint64_t* path_length);

}  // namespace logferry::internal
