// Test support: the members of Logferry's three reports in their order, as the unit tests of the
// reports and the end-to-end tests both check them, and the member names of a parsed object.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace logferry::test {

// clang-format off
inline const std::vector<std::string> kSystemInfoMembers = {
    "schema_version", "collected_unix_ms", "app_version", "windows_product_name",
    "windows_edition", "windows_display_version", "windows_build", "windows_ubr",
    "os_architecture", "process_architecture", "logical_processors", "memory_query_error",
    "physical_memory_bytes", "available_memory_bytes", "disk_query_error", "system_drive_bytes",
    "system_drive_free_bytes", "locale", "timezone_key", "timezone_bias_minutes", "uptime_ms",
    "monitor_count", "screen_width", "screen_height", "display_adapters", "antivirus_products",
    "antivirus_error"};
inline const std::vector<std::string> kNetworkInfoMembers = {
    "schema_version", "collected_unix_ms", "network_state", "adapter_query_error",
    "wifi_signal_quality", "wifi_query_error", "proxy_query_succeeded", "proxy_query_error",
    "proxy_auto_detect", "proxy_pac_configured", "proxy_server_configured", "dns", "https",
    "adapters"};
inline const std::vector<std::string> kNetworkHistoryMembers = {"schema_version", "available",
                                                                "reason"};
// clang-format on

// The member names of a JSON object in their order in the text.
inline std::vector<std::string> MemberNames(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

}  // namespace logferry::test
