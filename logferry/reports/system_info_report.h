// "system_info.json": the PC's operating system, hardware, locale, time zone, displays and
// antivirus products, as one line of JSON with its members in a fixed order.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "logferry/reports/report_output.h"
#include "logferry/reports/report_services.h"
#include "platform/registry.h"
#include "platform/security_center.h"

namespace logferry {

// The system report's "app_version", which also names the program's version for --version.
inline constexpr std::string_view kAppVersion = "Logferry-Migration";

// Builds the system report and writes it with write_text_file. A query that fails never fails the
// report: its members carry 0 or an empty string, and memory, disk and antivirus carry the error
// code of the failed query. True when the file was written.
[[nodiscard]] bool write_system_info_report(ReportServices& services,
                                            const std::filesystem::path& file_path);

// Writes the members "antivirus_products": [...] and "antivirus_error": <code> to `json`: the
// products that Security Center lists, as an unbroken run from the first one up to the first
// product that cannot be read, and the result of the last call made (0 when every call succeeded).
// COM is initialised for the calling thread only for the duration of the call.
void append_antivirus_products(platform::SecurityCenter& security_center, ReportJson* json);

// A REG_SZ value under HKEY_LOCAL_MACHINE read into a 1024-byte buffer; empty on any failure
// (missing, another type, or too long for the buffer).
std::u16string read_hklm_string(platform::Registry& registry, std::u16string_view key_path,
                                std::u16string_view value_name);

}  // namespace logferry
