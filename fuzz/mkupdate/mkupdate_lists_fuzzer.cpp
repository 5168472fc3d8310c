// mkupdate's inputs against the updater that reads what it publishes. Input: a token, then the
// release's relative paths (UTF-8, '/' separated), separated by NUL bytes. Every path mkupdate
// publishes is one the updater takes as safe, and with a valid token the two lists it writes
// parse, by the updater's own parser, to exactly the files published, in the lists' order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/update/update_lists.h"
#include "platform/file_hash.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "tools/mkupdate/mkupdate.h"

namespace {

std::string Sha256Hex(std::string_view bytes) {
  platform::Sha256Digest digest{};
  if (!platform::Sha256OfBytes(platform::SystemHashProvider(), platform::AsBytes(bytes), &digest,
                               nullptr)) {
    std::abort();
  }
  return platform::DigestToHex(digest, /*upper_case=*/true);
}

// A size and time for each file that span their fields' ranges (the time stays non-negative,
// as a file system gives it).
std::uint64_t Mix(std::string_view path) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t end = input.find('\0');
    fields.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const std::string_view token = fields.front();

  std::vector<mkupdate::ReleaseFile> published;
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view path = fields[i];
    if (!mkupdate::WhyPathIsRefused(path).empty()) continue;
    if (!bootrelay::IsSafeRelativePath(path)) std::abort();
    // The tool reads names from the file system as UTF-8 and publishes each file once.
    if (!platform::Utf8ToUtf16(path) || !seen.insert(path).second) continue;
    const std::uint64_t mix = Mix(path);
    published.push_back({std::string(path), Sha256Hex(path), mix, mix >> 1});
  }
  if (!mkupdate::IsValidToken(token)) return 0;

  const std::string files_list = mkupdate::FormatFilesList(published, token);
  const std::string header_list =
      mkupdate::FormatHeaderList(token, published.size(), Sha256Hex(files_list));

  bootrelay::FileServices services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  bootrelay::UpdateLists lists;
  if (!bootrelay::ParseUpdateLists(services, header_list, files_list, &lists)) std::abort();
  std::sort(published.begin(), published.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  if (lists.entries.size() != published.size()) std::abort();
  for (std::size_t i = 0; i < published.size(); ++i) {
    const bootrelay::FileEntry& entry = lists.entries[i];
    const mkupdate::ReleaseFile& file = published[i];
    if (entry.path != file.path || entry.hash != file.sha256 || entry.size != file.size ||
        entry.time != file.time) {
      std::abort();
    }
  }
  return 0;
}
