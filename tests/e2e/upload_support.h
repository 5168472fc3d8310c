// What devserver stored of the Logferry uploads it accepted, read as a support engineer reads it:
// for the Logferry end-to-end tests on Linux and under Wine.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logferry/package/package.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace e2e {

// One stored upload.
struct Upload {
  std::string guid;
  std::string created;
  std::string legacy_id;
  bool verified = false;
  std::vector<std::pair<std::string, std::string>> entries;  // archive path, bytes; file order

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.first);
    return paths;
  }
  std::string Bytes(std::string_view path) const {
    for (const auto& entry : entries) {
      if (entry.first == path) return entry.second;
    }
    return "<absent>";
  }
};

// The uploads in `upload_dir` in the order the server accepted them ("uploads.jsonl"), each read
// back and verified.
inline std::vector<Upload> ReadUploads(const std::filesystem::path& upload_dir) {
  std::vector<Upload> uploads;
  std::istringstream lines(platform::testing::ReadFile(upload_dir / "uploads.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    Upload upload;
    upload.guid = record["guid"];
    upload.created = record["headers"]["X-Legacy-Created"];
    upload.legacy_id = record["headers"]["X-Legacy-ID"];
    platform::testing::FakeClock clock;
    logferry::PackageServices services{platform::SystemFileSystem(),
                                       platform::SystemHashProvider(),
                                       platform::SystemCompression(), clock};
    logferry::PackageInfo info;
    upload.verified = logferry::read_package(
        services, upload_dir / (upload.guid + ".tvlog"), &info,
        [&upload](const logferry::PackageEntryInfo& entry, std::span<const std::uint8_t> original) {
          upload.entries.emplace_back(platform::Utf16ToUtf8(entry.archive_path).value(),
                                      std::string(original.begin(), original.end()));
          return true;
        });
    uploads.push_back(std::move(upload));
  }
  return uploads;
}

}  // namespace e2e
