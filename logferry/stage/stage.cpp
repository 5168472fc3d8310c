#include "logferry/stage/stage.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logferry/package/package.h"
#include "logferry/reports/environment_reports.h"
#include "logferry/stage/pending_manifest.h"
#include "platform/folder_file_system.h"
#include "platform/text.h"

namespace logferry {
namespace {

// An antivirus or indexer that opened the new package a moment ago refuses its move for as long
// as it holds it (a sharing violation): the move is tried again a few times, a moment apart,
// before the run gives up on the package.
bool MoveIntoQueue(platform::FolderFileSystem& queue, const std::filesystem::path& from,
                   const std::filesystem::path& to) {
  constexpr int kTries = 5;
  constexpr auto kPause = std::chrono::milliseconds(200);
  for (int tried = 1;; ++tried) {
    platform::Error error;
    if (queue.RenameFile(from, to, /*replace_existing=*/true, &error)) return true;
    if (tried == kTries || error.code != platform::kErrorSharingViolation) return false;
    std::this_thread::sleep_for(kPause);
  }
}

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

std::size_t reports_manifest_size_bound() {
  std::size_t bound = manifest_size_bound_without_entries();
  for (const std::u16string_view report : kReportNames) {
    bound +=
        manifest_entry_size_bound(std::u16string(kReportArchiveFolder) + std::u16string(report));
  }
  return bound;
}

std::size_t log_manifest_size_bound(const CollectedLog& log) {
  return manifest_entry_size_bound(std::u16string(kLogArchiveFolder) + log.relative_path);
}

std::filesystem::path manifest_path_of(const std::filesystem::path& package_path) {
  std::filesystem::path manifest = package_path;
  manifest += kManifestSuffix;
  return manifest;
}

namespace {

// Opens a collected log for packing through the folders held open from TRL down: never through
// a link, and only when it is still a regular file and the very file the walk found.
class LogOpener {
 public:
  LogOpener(platform::FileSystem& files, const std::filesystem::path& log_folder)
      : log_folder_(files.OpenDirectory(log_folder, &log_folder_error_)) {
    if (log_folder_ != nullptr) folders_.emplace(*log_folder_);
  }

  std::unique_ptr<platform::File> open(const CollectedLog& log, platform::Error* error) {
    if (!folders_) {
      if (error != nullptr) *error = log_folder_error_;
      return nullptr;
    }
    const std::optional<std::filesystem::path> relative =
        platform::PathFromUtf16(log.relative_path);
    if (!relative) {
      platform::FailCall(error, "CreateFileW", platform::kErrorInvalidName, "not a valid name");
      return nullptr;
    }
    std::filesystem::path name;
    platform::Directory* folder = folders_->ParentOf(*relative, &name, error);
    if (folder == nullptr) return nullptr;
    std::unique_ptr<platform::File> file = folder->OpenFile(
        name, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting,
        {.share = platform::kShareAll, .sequential_scan = true}, error);
    platform::FileInfo info;
    if (file == nullptr || !file->GetInfo(&info, error)) return nullptr;
    // The collected id and the open file's, both read on handles, tell a swap; where either is
    // unknown, the size and time the collection saw must still be the file's.
    const bool same_file = log.id.known() && info.id.known()
                               ? info.id == log.id
                               : info.size == log.size && static_cast<std::int64_t>(
                                                              info.last_write_time) == log.modified;
    if (!platform::IsRegularFile(info) || !same_file) {
      platform::FailCall(error, "CreateFileW", platform::kErrorFileChanged,
                         "not the file that was collected");
      return nullptr;
    }
    return file;
  }

 private:
  platform::Error log_folder_error_;
  std::unique_ptr<platform::Directory> log_folder_;
  std::optional<platform::FolderResolver> folders_;
};

}  // namespace

bool stage_batch(StageServices& services, platform::Directory& upload_folder,
                 const std::filesystem::path& upload_directory,
                 const std::filesystem::path& log_folder, std::u16string_view legacy_id,
                 const LogBatch& batch, std::size_t* left_out) {
  if (left_out != nullptr) *left_out = 0;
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

  // Everything in the upload folder goes through the folder held open, never through a link.
  platform::FolderFileSystem queue(upload_folder, upload_directory);
  const std::filesystem::path stage_path = upload_directory / *stage_name;
  if (!queue.MakeDirectory(stage_path, nullptr)) return false;
  const StageFolder remover(queue, stage_path);
  platform::Error error;
  const std::unique_ptr<platform::Directory> stage = queue.OpenDirectory(stage_path, &error);
  // Made a moment ago, so only a link put in its place makes it fail to open.
  if (stage == nullptr) throw_folder_error(stage_path, error, "cannot open the stage folder");
  platform::FolderFileSystem stage_files(*stage, stage_path);

  ReportServices reports{stage_files,
                         services.reports.clock,
                         services.reports.machine,
                         services.reports.registry,
                         services.reports.security_center,
                         services.reports.network,
                         services.reports.http};
  if (!write_environment_reports(reports, stage_path, services.server_host,
                                 services.server_port)) {
    return false;
  }

  LogOpener logs(services.package.files, log_folder);
  std::vector<PackageInput> inputs;
  inputs.reserve(batch.size() + std::size(kReportNames));
  for (const CollectedLog& log : batch) {
    // A log the package cannot take is left out, stays in TRL and is tried again next run.
    inputs.emplace_back(collected_log_path(log_folder, log).value_or(std::filesystem::path()),
                        std::u16string(kLogArchiveFolder) + log.relative_path, kSourceProductLog,
                        [&logs, &log](platform::Error* open_error) {
                          return logs.open(log, open_error);
                        },
                        /*optional=*/true);
  }
  for (const std::u16string_view report : kReportNames) {
    inputs.emplace_back(stage_path / report,
                        std::u16string(kReportArchiveFolder) + std::u16string(report),
                        kSourceReport);
  }

  // Complete and verified under a name the queue never lists, then the manifest of what it
  // holds, then the move into the queue: a package in the queue always has its manifest.
  const std::filesystem::path staged_package = stage_path / *package_file_name;
  const std::filesystem::path package = upload_directory / *package_file_name;
  const std::filesystem::path manifest = manifest_path_of(package);
  PackageServices package_services{stage_files, services.package.hashes,
                                   services.package.compression, services.package.clock};
  PackageInfo info;
  std::vector<std::size_t> left_out_indexes;
  if (!write_package(package_services, staged_package, inputs, &info, nullptr, &left_out_indexes)) {
    return false;
  }
  LogBatch packed;
  packed.reserve(batch.size() - left_out_indexes.size());
  std::size_t next_left_out = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (next_left_out < left_out_indexes.size() && left_out_indexes[next_left_out] == i) {
      ++next_left_out;
      continue;
    }
    packed.push_back(batch[i]);
  }
  if (write_pending_manifest(queue, manifest, legacy_id, packed) &&
      MoveIntoQueue(queue, staged_package, package)) {
    if (left_out != nullptr) *left_out = left_out_indexes.size();
    return true;
  }
  // A manifest without its package is never read; remove it now rather than at the next start.
  (void)queue.RemoveFile(manifest, nullptr);
  return false;
}

std::unique_ptr<platform::Directory> open_upload_directory(
    platform::FileSystem& files, const std::filesystem::path& program_directory) {
  platform::Error error;
  std::unique_ptr<platform::Directory> folder = files.OpenDirectory(program_directory, &error);
  if (folder == nullptr) {
    throw_folder_error(program_directory, error, "cannot open the program folder");
  }
  std::filesystem::path path = program_directory;
  for (const char* name : {"TEMP", "LogUpload"}) {
    path /= name;
    if (!folder->MakeDirectory(name, &error) && error.code != platform::kErrorAlreadyExists) {
      throw_folder_error(path, error, "cannot make the upload folder");
    }
    folder = folder->OpenDirectory(name, &error);
    if (folder == nullptr) throw_folder_error(path, error, "cannot open the upload folder");
  }
  return folder;
}

void remove_staging_leftovers(platform::Directory& upload_folder,
                              const std::filesystem::path& upload_directory) {
  platform::FolderFileSystem files(upload_folder, upload_directory);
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

  // A manifest is an orphan when neither its stage folder nor its package exists. While its
  // stage folder exists (a second Logferry staging right now, or a folder that could not be
  // removed because something holds a file in it open) its package may still arrive in the
  // queue. The stage folder is tested first: a staging run moves its package into the queue
  // before it removes its stage folder, so a stage folder found absent means the package either
  // is in the queue already or never will be, and the test of the package then tells which.
  const auto absent = [&files](const std::filesystem::path& path) {
    platform::FileInfo info;
    platform::Error error;
    return !files.GetFileInfo(path, &info, &error) && (error.code == platform::kErrorFileNotFound ||
                                                       error.code == platform::kErrorPathNotFound);
  };
  for (const std::filesystem::path& manifest : manifests) {
    std::filesystem::path package = manifest;
    package.replace_extension();  // drops ".manifest"
    const std::u16string stem = platform::PathToUtf16(package.stem()).value_or(u"");
    if (stem.size() == kPackageNameLength) {
      std::u16string stage_text(kStageFolderPrefix);
      stage_text += std::u16string_view(stem).substr(kTimeStampLength + 1);
      const std::optional<std::filesystem::path> stage = platform::PathFromUtf16(stage_text);
      if (stage && !absent(upload_directory / *stage)) continue;
    }
    if (!absent(package)) continue;
    (void)files.RemoveFile(manifest, nullptr);
  }
}

}  // namespace logferry
