// A whole pending manifest as the upload reads it after an accepted package: read_manifest_id
// gives its first line, and delete_uploaded_logs deletes a log of TRL exactly when a later line
// names it (runs of '/' count as one) with its size and last-write time. The program folder holds
// TRL/a.log (3 bytes) and TRL/sub/b.log (5 bytes), both last written at kTicks; seeds and the
// fuzzer name them with those numbers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logferry/collect/collect.h"
#include "logferry/package/package_text.h"
#include "logferry/stage/pending_manifest.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kTicks = 132223104000000000;  // 2020-01-01 00:00:00 UTC
constexpr std::size_t kMaxLine = 65536;  // LF included

struct Log {
  std::u16string relative;
  std::uint64_t size;
};
const Log kLogs[] = {{u"a.log", 3}, {u"sub/b.log", 5}};

const fs::path& Program() {
  static const fs::path folder =
      fs::temp_directory_path() / ("manifest-fuzz-" + std::to_string(::getpid()));
  return folder;
}

fs::path LogPath(const Log& log) {
  return logferry::log_directory(Program()) / *platform::PathFromUtf16(log.relative);
}

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeLog(const Log& log) {
  const fs::path path = LogPath(log);
  fs::create_directories(path.parent_path());
  Write(path, std::string(log.size, 'x'));
  if (!platform::SystemFileSystem().SetLastWriteTime(path, kTicks, nullptr)) std::abort();
}

std::u16string CollapseSlashes(std::u16string_view path) {
  std::u16string result;
  for (const char16_t c : path) {
    if (c != u'/' || result.empty() || result.back() != u'/') result.push_back(c);
  }
  return result;
}

// The lines as the manifest reader sees them: up to each LF, without it and one CR before it; a
// last line without LF counts; reading stops at a line over kMaxLine bytes.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t length = lf == std::string_view::npos ? text.size() : lf + 1;
    if (length > kMaxLine) break;
    std::string_view line = text.substr(0, length);
    if (lf != std::string_view::npos) {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(length);
  }
  return lines;
}

bool Names(std::string_view line, const Log& log) {
  const std::optional<logferry::ManifestEntry> entry = logferry::parse_manifest_line(line);
  return entry && logferry::is_safe_archive_path(entry->relative_path) &&
         CollapseSlashes(entry->relative_path) == log.relative && entry->size == log.size &&
         entry->modified == kTicks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Log& log : kLogs) {
    if (!fs::exists(LogPath(log))) MakeLog(log);
  }
  const fs::path manifest = Program() / "queue.tvlog.manifest";
  Write(manifest, text);

  platform::FileSystem& files = platform::SystemFileSystem();
  const std::vector<std::string_view> lines = Lines(text);
  std::u16string legacy_id = u"stale";
  const bool has_id = logferry::read_manifest_id(files, manifest, &legacy_id);
  if (has_id != !lines.empty()) std::abort();
  if (has_id && legacy_id != platform::WidenAscii(lines.front())) std::abort();

  logferry::delete_uploaded_logs(files, Program(), files, manifest);
  for (const Log& log : kLogs) {
    bool named = false;
    for (std::size_t i = 1; i < lines.size() && !named; ++i) named = Names(lines[i], log);
    if (fs::exists(LogPath(log)) == named) std::abort();
  }
  return 0;
}
