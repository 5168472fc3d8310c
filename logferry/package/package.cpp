/*
 * Writes a log package and passes whole-file reads on to the package reader, reporting each
 * failure as a check code with a readable reason. Writing runs in a fixed order: the entries are
 * built in memory, the header totals and manifest are derived from them, the file is written front
 * to back, and the same handle is then rewound and read back. The description handed to the caller
 * comes from that reading, not from the entries that were built. Header inspection stands apart:
 * it decodes the first 64 bytes and judges none of the fields.
 */
#include "logferry/package/package.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logferry/package/entry_pipeline.h"
#include "logferry/package/package_codec.h"
#include "logferry/package/package_reader.h"
#include "logferry/package/package_text.h"

namespace logferry {

// The switch has no default case, so a compiler that checks switches can point at an enumerator
// without a text. A value outside the enumeration reaches the last return. fail() begins a fault's
// reason with this text.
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
    case PackageCheck::kPathEncoding: return "archive path is not valid UTF-8 or UTF-16";
    case PackageCheck::kPathUnsafe: return "archive path is not a safe relative path";
    case PackageCheck::kStoredRead: return "the stored bytes run past the end of the file";
    case PackageCheck::kOriginalSize: return "original size is above 67108864";
    case PackageCheck::kCompression: return "compression code or stored size is invalid";
    case PackageCheck::kDecompress:
      return "the stored bytes do not decompress to the original size";
    case PackageCheck::kDigest: return "entry SHA-256 does not match";
    case PackageCheck::kSizeOverflow: return "size totals overflow";
    case PackageCheck::kTotalOriginalSize: return "header total original size does not match";
    case PackageCheck::kTotalStoredSize: return "header total stored size does not match";
    case PackageCheck::kTrailingBytes: return "bytes follow the last entry";
    case PackageCheck::kFileDigest: return "the package digest cannot be computed";
    case PackageCheck::kRefusedByCaller: return "the caller stopped at an entry";
    case PackageCheck::kRead: return "the file cannot be read";
    case PackageCheck::kInputCount:
      return "the input list is empty or holds more than 10000 inputs";
    case PackageCheck::kSourceOpen: return "the source file cannot be opened";
    case PackageCheck::kSourceSize: return "the source file is larger than 67108864 bytes";
    case PackageCheck::kSourceRead: return "the source file cannot be read";
    case PackageCheck::kSourceInfo: return "the source file's attributes cannot be read";
    case PackageCheck::kSourceDigest: return "the SHA-256 of the source file cannot be computed";
    case PackageCheck::kCreate: return "the package file cannot be created";
    case PackageCheck::kWrite: return "the package file cannot be written";
    case PackageCheck::kFlush: return "the package file cannot be flushed and closed";
  }
  return "unknown check";
}

// Tells whether the entry index belongs in a fault's reason; fail() appends it when this is true.
// Both ranges depend on the order of the enumerators in PackageCheck: one inserted between the two
// ends of a range counts as an entry check, so place new checks with care.
bool is_entry_check(PackageCheck check) {
  return (check >= PackageCheck::kEntryHeaderRead && check <= PackageCheck::kSizeOverflow) ||
         check == PackageCheck::kRefusedByCaller ||
         (check >= PackageCheck::kSourceOpen && check <= PackageCheck::kSourceDigest);
}

bool write_package(PackageServices& services, const std::filesystem::path& package_path,
                   const std::vector<PackageInput>& inputs, PackageInfo* info, PackageFault* fault,
                   std::vector<std::size_t>* left_out, unsigned workers) {
  using internal::fail;
  // Cleared up front because fail() writes only when something fails: after a success, or when
  // only optional inputs were dropped, no stale fault is left behind.
  if (fault != nullptr) *fault = {};
  // The upper bound also means that the 32-bit index and entry count below can hold every input's
  // number.
  if (inputs.empty() || inputs.size() > kMaxPackageEntries) {
    return fail(fault, PackageCheck::kInputCount, 0);
  }

  std::vector<PackageEntry> entries;
  entries.reserve(inputs.size());
  PackageHeader header;
  header.magic = internal::kMagic;
  header.version = kPackageVersion;
  header.header_size = kPackageHeaderSize;
  if (left_out != nullptr) left_out->clear();
  {
    std::vector<internal::BuiltEntry> built =
        internal::build_entries(services, inputs, internal::worker_count(workers, inputs.size()));
    // In input order, as if each entry had been built just now.
    for (std::uint32_t index = 0; index < inputs.size(); ++index) {
      // Inputs after the first required failure may have no outcome, and their default slots would
      // look like failures without a reason. The loop returns at that first failure, so it never
      // reaches them.
      internal::BuiltEntry& outcome = built[index];
      if (!outcome.built) {
        if (!inputs[index].optional) {
          if (fault != nullptr) *fault = std::move(outcome.fault);
          return false;
        }
        // This is the input's index, which parts from the entry's index once something is left
        // out: with inputs 0, 1 and 2 and input 1 left out, input 2 becomes entry 1.
        if (left_out != nullptr) left_out->push_back(index);
        continue;
      }
      const PackageEntry& entry = entries.emplace_back(std::move(outcome.entry));
      if (!internal::add_checked(header.total_original_size, entry.original_size)) {
        return fail(fault, PackageCheck::kSizeOverflow, index);
      }
      header.total_stored_size += entry.stored_size;  // each at most 64 MiB, at most 10000
    }
  }
  // Reached when every input was optional and failed. A package needs at least one entry, so no
  // file is created; left_out already lists all the inputs.
  if (entries.empty()) return fail(fault, PackageCheck::kInputCount, 0);
  header.entry_count = static_cast<std::uint32_t>(entries.size());
  // Read once and used for both the header and the manifest, so the two carry the same time.
  header.created_unix_ms = services.clock.UnixMs();

  const std::string manifest = build_package_manifest(header.created_unix_ms, entries);
  // A longer manifest does not fit the reader's limit (nor, past 4 GiB, the length field).
  if (manifest.size() > kMaxManifestLength) {
    return fail(fault, PackageCheck::kManifestLength, 0, {},
                "the manifest would be " + std::to_string(manifest.size()) + " bytes");
  }
  header.manifest_length = static_cast<std::uint32_t>(manifest.size());

  // Written, then read back and verified through the same handle, held without sharing: what is
  // verified is what was written, whatever happens to the package's name meanwhile.
  platform::Error error;
  // kCreateAlways discards the content of an existing file, so the inputs and the manifest length
  // are checked before this point. Read access is requested because the same handle serves the
  // verification.
  std::unique_ptr<platform::File> file = services.files.OpenFile(
      package_path, platform::FileAccess::kReadWrite, platform::FileDisposition::kCreateAlways,
      platform::FileOpenOptions{.share = platform::kShareNone}, &error);
  if (file == nullptr) return fail(fault, PackageCheck::kCreate, 0, error);
  {
    // Captures error by reference, so it reports the error of the WriteAll call that has just
    // failed.
    const auto write_failed = [&] { return fail(fault, PackageCheck::kWrite, 0, error); };
    // The entry count, totals and manifest length are final here, so the file is written in one
    // forward pass and the header never needs patching.
    const auto head = internal::encode_file_header(header);
    if (!platform::WriteAll(*file, head, &error)) return write_failed();
    if (!platform::WriteAll(*file, platform::AsBytes(manifest), &error)) {
      return write_failed();
    }
    for (PackageEntry& entry : entries) {
      if (!platform::WriteAll(*file, internal::encode_entry_head(entry), &error) ||
          !platform::WriteAll(*file, entry.stored_bytes, &error)) {
        return write_failed();
      }
      // clear() would keep the capacity; swapping with an empty vector releases it, so memory
      // shrinks entry by entry before the read-back needs buffers of its own.
      std::vector<std::uint8_t>().swap(entry.stored_bytes);  // written: give the memory back
    }
    if (!file->Flush(&error)) return fail(fault, PackageCheck::kFlush, 0, error);
  }
  entries.clear();

  // Kept apart from *info, which must stay unchanged until both the verification and Close have
  // succeeded.
  PackageInfo verified;
  // With workers 0 on an eight-core machine, 8 is clamped to 4, and a package of 3 entries then
  // gets 3 decoders. A single entry gives 1, which is passed on as 0: one extra thread would gain
  // little over the calling one.
  const unsigned decoders = internal::worker_count(workers, header.entry_count);
  const bool read_back = file->Rewind(&error)
                             ? internal::read_package_from(services, *file, &verified, nullptr,
                                                           fault, decoders > 1 ? decoders : 0)
                             : fail(fault, PackageCheck::kRead, 0, error);
  // A failed Rewind lands here too and gets the same prefix.
  if (!read_back) {
    if (fault != nullptr) {
      fault->reason = "the written package fails verification: " + fault->reason;
    }
    return false;
  }
  // Closed explicitly because a destructor could not report the failure, which would otherwise
  // pass as success.
  if (!file->Close(&error)) return fail(fault, PackageCheck::kFlush, 0, error);
  *info = std::move(verified);
  return true;
}

// The header is assigned only after all 64 bytes have arrived, so a failure leaves it as it was. A
// 40-byte file gives kFileSize, while a read call that fails gives kRead with its error.
bool read_package_header(platform::FileSystem& files, const std::filesystem::path& package_path,
                         PackageHeader* header, PackageFault* fault) {
  using internal::fail;
  if (fault != nullptr) *fault = {};
  platform::Error error;
  std::unique_ptr<platform::File> file =
      files.OpenFile(package_path, platform::FileAccess::kRead,
                     platform::FileDisposition::kOpenExisting,
                     platform::FileOpenOptions{.share = platform::kShareAll}, &error);
  if (file == nullptr) return fail(fault, PackageCheck::kOpen, 0, error);
  std::array<std::uint8_t, kPackageHeaderSize> head{};
  switch (internal::read_exact(*file, head, &error)) {
    case internal::ReadResult::kDone: break;
    case internal::ReadResult::kEnded: return fail(fault, PackageCheck::kFileSize, 0);
    case internal::ReadResult::kFailed: return fail(fault, PackageCheck::kRead, 0, error);
  }
  *header = internal::decode_file_header(head);
  return true;
}

// Takes the same route as read_package through read_package_on; the null visitor is the only
// difference.
bool verify_package(PackageServices& services, const std::filesystem::path& package_path,
                    PackageInfo* info, PackageFault* fault) {
  return internal::read_package_on(services, package_path, info, nullptr, fault, 0);
}

bool read_package(PackageServices& services, const std::filesystem::path& package_path,
                  PackageInfo* info, const PackageEntryVisitor& visitor, PackageFault* fault) {
  return internal::read_package_on(services, package_path, info, visitor, fault, 0);
}

}  // namespace logferry
