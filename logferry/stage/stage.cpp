#include "logferry/stage/stage.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "logferry/package/package.h"
#include "logferry/reports/environment_reports.h"
#include "logferry/stage/pending_manifest.h"
#include "platform/text.h"

namespace logferry {
namespace {

constexpr std::u16string_view kLogArchiveFolder = u"Common/TRL/";
constexpr std::u16string_view kReportArchiveFolder = u"System/";
constexpr std::u16string_view kReportNames[] = {u"system_info.json", u"network_info.json",
                                                u"network_history.json"};

bool has(const platform::FileInfo& info, std::uint32_t attribute) {
  return (info.attributes & attribute) != 0;
}

// A folder itself, not a link to one.
bool is_real_folder(const platform::DirectoryEntry& entry) {
  return entry.info && has(*entry.info, platform::kAttributeDirectory) &&
         !has(*entry.info, platform::kAttributeReparsePoint);
}

// Removes `root` with everything below it, depth first with an explicit stack. Links are removed
// as links and never entered, so nothing outside `root` is touched. Errors are ignored.
void remove_tree(platform::FileSystem& files, const std::filesystem::path& root) {
  struct Folder {
    std::filesystem::path path;
    bool listed = false;
  };
  std::vector<Folder> folders{{root}};
  while (!folders.empty()) {
    if (folders.back().listed) {
      (void)files.RemoveEmptyDirectory(folders.back().path, nullptr);
      folders.pop_back();
      continue;
    }
    folders.back().listed = true;
    const std::filesystem::path folder = folders.back().path;
    std::vector<platform::DirectoryEntry> entries;
    (void)files.ListDirectory(folder, &entries, nullptr);
    for (platform::DirectoryEntry& entry : entries) {
      if (is_real_folder(entry)) {
        folders.push_back({std::move(entry.path)});
      } else {
        (void)files.RemoveFile(entry.path, nullptr);
      }
    }
  }
}

// The stage folder of one staging run, removed when the run leaves, however it leaves.
class StageFolder {
 public:
  StageFolder(platform::FileSystem& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  ~StageFolder() { remove_tree(files_, path_); }
  StageFolder(const StageFolder&) = delete;
  StageFolder& operator=(const StageFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  platform::FileSystem& files_;
  std::filesystem::path path_;
};

}  // namespace

std::filesystem::path upload_directory(const std::filesystem::path& program_directory) {
  return program_directory / "TEMP" / "LogUpload";
}

std::u16string new_package_guid(platform::GuidSource& guids) {
  platform::Guid guid;
  platform::Error error;
  if (!guids.NewGuid(&guid, &error)) return {};
  return platform::FormatGuid(guid);
}

std::u16string package_name(const platform::CivilTime& local_time, std::u16string_view guid) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u",
                static_cast<unsigned>(local_time.date.year), local_time.date.month,
                local_time.date.day, local_time.hour, local_time.minute, local_time.second);
  return platform::WidenAscii(stamp) + u"_" + std::u16string(guid);
}

std::filesystem::path manifest_path_of(const std::filesystem::path& package_path) {
  std::filesystem::path manifest = package_path;
  manifest += kManifestSuffix;
  return manifest;
}

bool stage_batch(StageServices& services, const std::filesystem::path& upload_directory,
                 const std::filesystem::path& log_folder, std::u16string_view legacy_id,
                 const LogBatch& batch) {
  platform::FileSystem& files = services.package.files;
  const std::u16string guid = new_package_guid(services.guids);
  if (guid.empty()) return false;
  const std::uint64_t now = services.package.clock.UnixMs();
  const std::u16string name =
      package_name(platform::LocalTimeAt(now, services.package.clock.UtcOffsetSeconds(now)), guid);

  std::u16string stage_text(kStageFolderPrefix);
  stage_text += guid;
  std::u16string package_text = name;
  package_text += kPackageExtension;
  const std::optional<std::filesystem::path> stage_name = platform::PathFromUtf16(stage_text);
  const std::optional<std::filesystem::path> package_file_name =
      platform::PathFromUtf16(package_text);
  if (!stage_name || !package_file_name) return false;
  if (!platform::MakeDirectories(files, upload_directory / *stage_name, nullptr)) return false;
  const StageFolder stage(files, upload_directory / *stage_name);

  if (!write_environment_reports(services.reports, stage.path(), services.server_host,
                                 services.server_port)) {
    return false;
  }

  std::vector<PackageInput> inputs;
  inputs.reserve(batch.size() + std::size(kReportNames));
  for (const CollectedLog& log : batch) {
    const std::optional<std::filesystem::path> path = collected_log_path(log_folder, log);
    if (!path) return false;
    inputs.push_back(
        {*path, std::u16string(kLogArchiveFolder) + log.relative_path, kSourceProductLog});
  }
  for (const std::u16string_view report : kReportNames) {
    inputs.push_back({stage.path() / report,
                      std::u16string(kReportArchiveFolder) + std::u16string(report),
                      kSourceReport});
  }

  // Complete and verified under a name the queue never lists, then the manifest, then the move
  // into the queue: a package in the queue always has its manifest.
  const std::filesystem::path staged_package = stage.path() / *package_file_name;
  const std::filesystem::path package = upload_directory / *package_file_name;
  const std::filesystem::path manifest = manifest_path_of(package);
  PackageInfo info;
  if (!write_package(services.package, staged_package, inputs, info)) return false;
  if (write_pending_manifest(files, manifest, legacy_id, batch) &&
      files.RenameFile(staged_package, package, /*replace_existing=*/true, nullptr)) {
    return true;
  }
  // A manifest without its package is never read; remove it now rather than at the next start.
  (void)files.RemoveFile(manifest, nullptr);
  return false;
}

void remove_staging_leftovers(platform::FileSystem& files,
                              const std::filesystem::path& upload_directory) {
  std::vector<platform::DirectoryEntry> entries;
  (void)files.ListDirectory(upload_directory, &entries, nullptr);
  std::u16string manifest_ending(kPackageExtension);
  manifest_ending += kManifestSuffix;

  // Stage folders first, so a manifest whose package never left its stage folder is an orphan
  // below. A staging run of a second Logferry loses its folder here and fails cleanly: its
  // package is gone before it could be moved into the queue.
  std::vector<std::filesystem::path> manifests;
  for (platform::DirectoryEntry& entry : entries) {
    const std::optional<std::u16string> name = platform::PathToUtf16(entry.path.filename());
    if (!name) continue;
    if (name->starts_with(kStageFolderPrefix)) {
      if (is_real_folder(entry)) {
        remove_tree(files, entry.path);
      } else {
        (void)files.RemoveFile(entry.path, nullptr);
      }
    } else if (name->ends_with(manifest_ending)) {
      manifests.push_back(std::move(entry.path));
    }
  }

  // A manifest is an orphan when neither its package nor its stage folder exists. While its stage
  // folder exists (a second Logferry staging right now, or a folder that could not be removed
  // because something holds a file in it open) its package may still arrive in the queue, and
  // the queue must not get a package without its manifest.
  const auto absent = [&files](const std::filesystem::path& path) {
    platform::FileInfo info;
    platform::Error error;
    return !files.GetFileInfo(path, &info, &error) && (error.code == platform::kErrorFileNotFound ||
                                                       error.code == platform::kErrorPathNotFound);
  };
  for (const std::filesystem::path& manifest : manifests) {
    std::filesystem::path package = manifest;
    package.replace_extension();  // drops ".manifest"
    if (!absent(package)) continue;
    const std::u16string stem = platform::PathToUtf16(package.stem()).value_or(u"");
    if (stem.size() == kPackageNameLength) {
      std::u16string stage_text(kStageFolderPrefix);
      stage_text += std::u16string_view(stem).substr(kTimeStampLength + 1);
      const std::optional<std::filesystem::path> stage = platform::PathFromUtf16(stage_text);
      if (stage && !absent(upload_directory / *stage)) continue;
    }
    (void)files.RemoveFile(manifest, nullptr);
  }
}

}  // namespace logferry
