// "network_info.json": whether the PC could reach the product server when the package was built
// (adapters, proxy configuration, a name lookup and a HEAD request), and the fixed
// "network_history.json". The reports hold counts, flags, result codes and link speeds only:
// never an adapter name or address, a proxy address or configuration URL, or a resolved address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "logferry/reports/report_services.h"

namespace logferry {

// The whole content of "network_history.json" (100 bytes).
inline constexpr std::string_view kNetworkHistoryText =
    "{\"schema_version\":1,\"available\":false,"
    "\"reason\":\"standalone uploader has no SessionManager history\"}\n";

inline constexpr std::size_t kFirstAdapterBufferBytes = 16384;
inline constexpr std::size_t kAdapterBufferLimitBytes = 1048576;  // retries need less than this
inline constexpr std::uint16_t kHealthProbePort = 443;
inline constexpr std::u16string_view kHealthProbePath = u"/lgLogUpload/health";
inline constexpr std::u16string_view kReportUserAgent = u"TorvaneLegacy-Log/1.0";
inline constexpr std::uint32_t kHealthProbeTimeoutMs = 5000;  // resolve, connect, send, receive

// Runs the probes against `server_host` and writes the network report with write_text_file; the
// result is that write's. No probe outcome affects the result. `server_port` is the product
// server's port (443; tests and demos use a local server's).
[[nodiscard]] bool write_network_info_report(ReportServices& services,
                                             const std::filesystem::path& file_path,
                                             std::u16string_view server_host,
                                             std::uint16_t server_port = kHealthProbePort);

}  // namespace logferry
