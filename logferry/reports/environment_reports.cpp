/*
 * Prepares the stage folder and fills it with the system, network and network history reports. A
 * folder that cannot be made leaves through an exception carrying the platform's code, while a
 * report that cannot be written only turns the result false. The error category here gives that
 * code its meaning inside std::error_code.
 */
#include "logferry/reports/environment_reports.h"

#include <string>
#include <system_error>

#include "logferry/reports/network_info_report.h"
#include "logferry/reports/report_output.h"
#include "logferry/reports/system_info_report.h"

namespace logferry {
namespace {

class PlatformErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform"; }
  std::string message(int code) const override {
    // std::error_code stores an int, so a code with the top bit set arrives negative; the cast
    // prints 0x80000005 as 2147483653.
    return "platform error " + std::to_string(static_cast<std::uint32_t>(code));
  }
};

}  // namespace

const std::error_category& report_error_category() {
  // Categories compare by address, so every caller must get this one instance.
  static const PlatformErrorCategory category;
  return category;
}

void throw_folder_error(const std::filesystem::path& folder, const platform::Error& error,
                        const char* fallback) {
  throw std::filesystem::filesystem_error(
      error.text.empty() ? std::string(fallback) : error.text, folder,
      std::error_code(static_cast<int>(error.code), report_error_category()));
}

bool write_environment_reports(ReportServices& services,
                               const std::filesystem::path& stage_directory,
                               std::u16string_view server_host, std::uint16_t server_port) {
  platform::Error error;
  if (!platform::MakeDirectories(services.files, stage_directory, &error)) {
    throw_folder_error(stage_directory, error, "cannot create the stage folder");
  }
  // Each result is kept in its own variable because calling the writers inside the && below would
  // skip the later ones after a failure.
  const bool system_written =
      write_system_info_report(services, stage_directory / u"system_info.json");
  const bool network_written = write_network_info_report(
      services, stage_directory / u"network_info.json", server_host, server_port);
  const bool history_written = write_text_file(
      services.files, stage_directory / u"network_history.json", kNetworkHistoryText);
  return system_written && network_written && history_written;
}

}  // namespace logferry
