// The text side of a package: archive paths, their UTF-8 form and the JSON manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logferry/package/package_types.h"

namespace logferry {

// UTF-16 to UTF-8 and back. Empty input and invalid input (an unpaired surrogate, malformed or
// overlong UTF-8, encoded surrogates) give nullopt; nothing is ever replaced.
[[nodiscard]] std::optional<std::string> to_utf8_strict(std::u16string_view text);
[[nodiscard]] std::optional<std::u16string> from_utf8_strict(std::string_view bytes);

// True when `path` is a relative name that stays inside its package folder: not empty, no ':' or
// U+0000, no leading '/' or '\', and, split at '/' and '\' (a run of separators counting as one),
// no element that is ".", ".." or empty (so no trailing separator).
[[nodiscard]] bool is_safe_archive_path(std::u16string_view path);

// JSON string escaping, byte by byte: \t \n \r \" \\, other bytes below 0x20 as \u00xx (lower-case
// hex); every byte from 0x20 up, 0x7F and UTF-8 sequences included, is copied unchanged.
[[nodiscard]] std::string escape_manifest_string(std::string_view utf8);

// The manifest: one line of JSON, no white space, keys in fixed order, digests in lower-case hex.
[[nodiscard]] std::string build_package_manifest(std::uint64_t created_unix_ms,
                                                 const std::vector<PackageEntry>& entries);

// Upper bounds of the manifest's size, for filling a package without overflowing its manifest:
// the manifest without entries, and what one entry with `archive_path` adds (its object and a
// comma), whatever its numbers.
[[nodiscard]] std::size_t manifest_size_bound_without_entries();
[[nodiscard]] std::size_t manifest_entry_size_bound(std::u16string_view archive_path);

}  // namespace logferry
