// ParseUpdateLists on a header list and a files list taken from one input: the bytes before the
// first NUL are the header list, the rest the files list. "{H}" in the header stands for the
// files list's SHA-256, so the fuzzer gets past the hash check and into the line parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bootrelay/update/update_lists.h"

namespace {

std::string Sha256Hex(std::string_view bytes) {
  platform::Error error;
  auto hash = platform::SystemHashProvider().NewSha256(&error);
  if (!hash || !hash->Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                             &error)) {
    std::abort();
  }
  platform::Sha256Digest digest{};
  if (!hash->Finish(&digest, &error)) std::abort();
  return platform::DigestToHex(digest, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::string header(input.substr(0, split));
  const std::string_view files = split == std::string_view::npos ? "" : input.substr(split + 1);
  if (const std::size_t mark = header.find("{H}"); mark != std::string::npos) {
    header.replace(mark, 3, Sha256Hex(files));
  }
  bootrelay::FileServices services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  bootrelay::UpdateLists lists;
  const bool parsed = bootrelay::ParseUpdateLists(services, header, files, &lists);
  if (parsed != lists.error.empty()) std::abort();
  if (parsed) {
    if (lists.count < 0 || static_cast<std::size_t>(lists.count) != lists.entries.size()) {
      std::abort();
    }
    for (const bootrelay::FileEntry& entry : lists.entries) {
      if (!bootrelay::IsSafeRelativePath(entry.path)) std::abort();
    }
  }
  return 0;
}
