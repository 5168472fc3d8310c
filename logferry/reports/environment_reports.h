// The three reports every package carries, written into a stage folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "logferry/reports/network_info_report.h"
#include "logferry/reports/report_services.h"

namespace logferry {

// Creates `stage_directory` with any missing parents, then writes "system_info.json",
// "network_info.json" (probing `server_host`) and "network_history.json" into it. All three are
// attempted whatever the earlier ones returned; true only when all three were written.
//
// Throws std::filesystem::filesystem_error when the folder cannot be created: that is not a
// report failure but a broken stage, which the caller's top-level handler deals with. Its
// error_code holds the platform's (Windows) error code in report_error_category().
[[nodiscard]] bool write_environment_reports(ReportServices& services,
                                             const std::filesystem::path& stage_directory,
                                             std::u16string_view server_host,
                                             std::uint16_t server_port = kHealthProbePort);

// The category of the platform error codes (the Windows system error code space) that
// write_environment_reports throws with.
const std::error_category& report_error_category();

// Throws the std::filesystem::filesystem_error of a folder that cannot be made or opened:
// `error`'s text (or `fallback` when it has none), the folder, and its code in
// report_error_category(). The worker's handler ends the run with its error text.
[[noreturn]] void throw_folder_error(const std::filesystem::path& folder,
                                     const platform::Error& error, const char* fallback);

}  // namespace logferry
