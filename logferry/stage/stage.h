// Staging: one batch of log files and fresh environment reports packed into a package that
// waits, with its pending manifest, in the upload folder until it has been sent.
//
// Upload folder layout (all directly in UploadDirectory):
//   <PackageName>.tvlog            a complete, verified package (the queue lists only these)
//   <PackageName>.tvlog.manifest   its pending manifest
//   .stage-<GUID>/                 the stage folder of a staging run: its reports and, until the
//                                  package is complete, the package itself
// A package is written and verified inside its stage folder, its manifest is written, and only
// then is the package renamed to its final name in one atomic step. So whenever a run ends, even
// killed, every package the queue lists is complete and has its manifest; what a killed run
// leaves (a stage folder, a manifest whose package never arrived) is removed by
// remove_staging_leftovers at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "logferry/collect/collect.h"
#include "logferry/package/package_types.h"
#include "logferry/reports/report_services.h"
#include "platform/clock.h"
#include "platform/guid.h"

namespace logferry {

inline constexpr std::u16string_view kPackageExtension = u".tvlog";
inline constexpr std::u16string_view kManifestSuffix = u".manifest";
inline constexpr std::u16string_view kStageFolderPrefix = u".stage-";
// A 14-digit local time stamp, '_' and a 36-character GUID.
inline constexpr std::size_t kPackageNameLength = 51;
inline constexpr std::size_t kTimeStampLength = 14;
inline constexpr std::size_t kGuidTextLength = 36;

// What staging uses; the caller owns the services. `package.files` and `reports.files` are the
// same file system.
struct StageServices {
  PackageServices package;
  ReportServices reports;
  platform::GuidSource& guids;
  std::u16string server_host;  // probed by the network report
  std::uint16_t server_port = 443;
};

// The upload folder of a program folder: TEMP/LogUpload.
std::filesystem::path upload_directory(const std::filesystem::path& program_directory);

// A new random GUID in lower-case 8-4-4-4-12 text form; empty when the system cannot make one.
[[nodiscard]] std::u16string new_package_guid(platform::GuidSource& guids);

// The package name of a staging run: the local time stamp "YYYYMMDDhhmmss", '_' and the GUID.
[[nodiscard]] std::u16string package_name(const platform::CivilTime& local_time,
                                          std::u16string_view guid);

// What the package's own manifest holds at most for the three reports with its head and tail,
// and what one log of a batch adds to it, whatever the log's numbers: a batch closes before the
// manifest could overflow.
[[nodiscard]] std::size_t reports_manifest_size_bound();
[[nodiscard]] std::size_t log_manifest_size_bound(const CollectedLog& log);

// "<package path>.manifest".
[[nodiscard]] std::filesystem::path manifest_path_of(const std::filesystem::path& package_path);

// Packs the batch's log files (each opened through the folders held open from `log_folder` down,
// never through a link, and only when it is still the regular file the walk found; stored as
// "Common/TRL/<relative path>", in batch order) and the three environment reports ("System/...")
// into a new package in the upload folder, with its pending manifest. A log the package cannot
// take (it cannot be opened or read, is no longer the file collected, or its name is refused) is
// left out of package and manifest, stays in TRL and is counted in `*left_out`. True only when
// both files are complete: the package was verified, the manifest of the logs it holds written,
// and the package moved to its final name. On false no package of this run is in the queue and
// no manifest of it remains. Everything in the upload folder goes through `upload_folder` (held
// open; its path is `upload_directory`). The stage folder is removed in every case (errors
// ignored), also when an exception leaves: the report writer throws
// std::filesystem::filesystem_error when its folder cannot be made, and so does staging when the
// stage folder it made is no longer a folder it can open (a link put in its place).
[[nodiscard]] bool stage_batch(StageServices& services, platform::Directory& upload_folder,
                               const std::filesystem::path& upload_directory,
                               const std::filesystem::path& log_folder,
                               std::u16string_view legacy_id, const LogBatch& batch,
                               std::size_t* left_out);

// Removes what killed runs left in the upload folder (held open as `upload_folder`, its path
// `upload_directory`): every ".stage-" entry (a folder with all it holds, never entering a link;
// a link only as the link), then every "*.tvlog.manifest" whose stage folder is gone and whose
// package does not exist. Errors are ignored: what stays is tried again at the next start.
// Nothing the queue lists is touched, and a staging run of a second Logferry at the same moment
// either completes its package with its manifest or fails without one in the queue.
void remove_staging_leftovers(platform::Directory& upload_folder,
                              const std::filesystem::path& upload_directory);

// Makes TEMP and TEMP/LogUpload below the program folder where missing and opens the upload
// folder itself, never through a link: throws std::filesystem::filesystem_error (the worker's
// handler shows its error text) when the program folder, TEMP or LogUpload cannot be opened as
// the folder itself (a link or junction in its place) or made.
[[nodiscard]] std::unique_ptr<platform::Directory> open_upload_directory(
    platform::FileSystem& files, const std::filesystem::path& program_directory);

}  // namespace logferry
