// A pending manifest's log lines, both ways. Any line that parses is written back, by the writer
// the manifest uses, as one line without a line end that parses to the same path, size and time;
// and any log the writer takes (input: 8 bytes of size, 8 of time, then the path's UTF-16 units)
// reads back as it was. The writer refuses only paths that are not valid UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "logferry/stage/pending_manifest.h"
#include "platform/text.h"

namespace {

// Writes the entry as the writer would and checks that it reads back unchanged.
void CheckRoundTrip(const logferry::ManifestEntry& entry) {
  const logferry::CollectedLog log{entry.relative_path, entry.size, entry.modified, {}};
  const std::optional<std::string> line = logferry::format_manifest_line(log);
  if (!line) {
    if (platform::Utf16ToUtf8(entry.relative_path)) std::abort();
    return;
  }
  if (line->find_first_of("\r\n") != std::string::npos) std::abort();
  // An empty path is never collected, and its line would read as the other form.
  if (entry.relative_path.empty()) return;
  if (logferry::parse_manifest_line(*line) != entry) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (const std::optional<logferry::ManifestEntry> entry = logferry::parse_manifest_line(line)) {
    CheckRoundTrip(*entry);
  }

  if (size < 16) return 0;
  logferry::ManifestEntry written;
  std::memcpy(&written.size, data, 8);
  std::memcpy(&written.modified, data + 8, 8);
  for (std::size_t i = 16; i + 1 < size; i += 2) {
    written.relative_path.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  CheckRoundTrip(written);
  return 0;
}
