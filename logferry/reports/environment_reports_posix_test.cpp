// The reports with the real services of this machine and the real HTTPS client, against a
// loopback HTTPS server.
#include <gtest/gtest.h>

#include <mutex>

#include "logferry/reports/environment_reports.h"
#include "logferry/reports/report_test_support.h"
#include "platform/testing/https_test_server.h"

namespace logferry {
namespace {

using platform::testing::TestCaDirectory;
using test::ReadFile;

// Runs the whole path once: a local HTTPS server records what the probe sends, the reports are
// written to a temporary folder, and the files are parsed back. Values that depend on the machine
// are only checked for being plausible.
TEST(EnvironmentReportsSystemTest, ReportsOfThisMachineAreValidPlausibleAndProbeTheServer) {
  if (TestCaDirectory().empty()) GTEST_SKIP() << "openssl could not make a test CA";
  // The handler runs on the server's side while the test thread is busy writing reports, so the
  // list is locked on each append.
  std::mutex mutex;
  std::vector<std::string> requests;  // method, path and user agent of each
  platform::testing::HttpsTestServer server;
  // cpp-httplib answers HEAD with the GET handler, without the body.
  server.routes().Get("/lgLogUpload/health", [&](const httplib::Request& request,
                                                 httplib::Response& response) {
    std::lock_guard lock(mutex);
    requests.push_back(request.method + " " + request.path + " " +
                       request.get_header_value("User-Agent"));
    // An answer of 404 still proves the server was reached; the network report below must show it
    // as a status with error 0.
    response.status = 404;
    response.set_content("not here", "text/plain");
  });
  server.Start();

  test::TempFolder dir;
  const std::unique_ptr<platform::HttpClient> http =
      platform::NewSystemHttpClient({.extra_ca_file = TestCaDirectory() / "ca.pem"});
  ReportServices services{platform::SystemFileSystem(),    platform::SystemClock(),
                          platform::SystemMachineInfo(),   platform::SystemRegistry(),
                          platform::SystemSecurityCenter(), platform::SystemNetworkQueries(),
                          *http};
  // The checks below parse the written files, so a failure here ends the test.
  ASSERT_TRUE(write_environment_reports(services, dir.path(), u"127.0.0.1", server.port()));
  // Stopped before the list is read, since the comparison below does not take the mutex.
  server.Stop();
  // Comparing the whole list also fails on a second request, not just on a wrong one.
  EXPECT_EQ(requests,
            std::vector<std::string>{"HEAD /lgLogUpload/health TorvaneLegacy-Log/1.0"});

  const auto system = nlohmann::ordered_json::parse(ReadFile(dir / "system_info.json"));
  EXPECT_FALSE(system["windows_product_name"].get<std::string>().empty());
  EXPECT_EQ(system["memory_query_error"], 0);
  EXPECT_GT(system["physical_memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(system["disk_query_error"], 0);
  EXPECT_GT(system["system_drive_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(system["uptime_ms"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(system["display_adapters"].empty());
  // The antivirus query is expected to fail here, and the report must record its error and still
  // be written.
  EXPECT_EQ(system["antivirus_error"], platform::kComClassNotRegistered);

  const std::string network_text = ReadFile(dir / "network_info.json");
  const auto network = nlohmann::ordered_json::parse(network_text);
  EXPECT_EQ(network["adapter_query_error"], 0);
  EXPECT_EQ(network["dns"]["error"], 0);
  // The host is an IPv4 literal, so it resolves to exactly one address.
  EXPECT_EQ(network["dns"]["address_count"], 1);
  EXPECT_EQ(network["dns"]["has_ipv4"], true);
  EXPECT_EQ(network["https"], nlohmann::ordered_json::parse(R"({"error":0,"status":404})"));
  // Passes with no adapters listed, so a machine with only loopback is accepted.
  for (const auto& adapter : network["adapters"]) {
    EXPECT_NE(adapter["if_type"], platform::kIfTypeSoftwareLoopback);
  }
  // Searches the raw text, so the probed address is caught in whichever field it might appear.
  EXPECT_EQ(network_text.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace logferry
