#include "logferry/reports/network_info_report.h"

#include <gtest/gtest.h>

#include <functional>

#include "logferry/reports/report_test_support.h"

namespace logferry {
namespace {

using platform::testing::HttpFailAt;
using test::MemberNames;
using test::ReadFile;
using test::Replaced;

// Three of the five adapters from AddAdapters, in their original order: the loopback (type 24) and
// the one that is down are left out. The VPN adapter stays although both its link speeds are 0.
const std::string kAdapters =
    R"("adapters":[{"if_type":6,"mtu":1500,"transmit_link_bps":1000000000,)"
    R"("receive_link_bps":1000000000},{"if_type":71,"mtu":1500,"transmit_link_bps":866700000,)"
    R"("receive_link_bps":780000000},{"if_type":131,"mtu":1400,"transmit_link_bps":0,)"
    R"("receive_link_bps":0}])";

// Built from kAdapters during static initialization, which runs from top to bottom within a file,
// so kAdapters must stay above it.
const std::string kExpected =
    R"({"schema_version":1,"collected_unix_ms":1717000000123,"network_state":null,)"
    R"("adapter_query_error":0,"wifi_signal_quality":null,"wifi_query_error":null,)"
    R"("proxy_query_succeeded":true,"proxy_query_error":0,"proxy_auto_detect":true,)"
    R"("proxy_pac_configured":true,"proxy_server_configured":false,)"
    R"("dns":{"elapsed_ms":37,"error":0,"address_count":3,"has_ipv4":true,"has_ipv6":true},)"
    R"("https":{"error":0,"status":200},)" +
    kAdapters + "}\n";

// Names and addresses the fake adapters carry; none may reach the report.
const char* const kPrivateTexts[] = {"Ethernet 2", "Wi-Fi", "Loopback Pseudo-Interface 1",
                                     "192.168.10.23", "fe80::1c2d:3e4f:5a6b:7c8d",
                                     "10.8.0.6", "127.0.0.1", "172.16.0.9", "vpn0", "Docking"};

// The baseline PC of these tests. The adapter values after the addresses are interface type,
// operational status, MTU, and transmit and receive speed. A change here needs the same change in
// kAdapters or kExpected.
void AddAdapters(test::FakeReportServices& f) {
  f.network.adapters = {
      {u"Ethernet 2", {"192.168.10.23", "fe80::1c2d:3e4f:5a6b:7c8d"}, 6, 1, 1500, 1000000000,
       1000000000},
      {u"Loopback Pseudo-Interface 1", {"127.0.0.1", "::1"}, 24, 1, 4294967295u, 1073741824,
       1073741824},
      {u"Wi-Fi", {"172.16.0.9"}, 71, 1, 1500, 866700000, 780000000},
      {u"Docking", {}, 6, 2, 1500, 0, 0},  // down
      {u"vpn0", {"10.8.0.6"}, 131, 1, 1400, 0, 0},
  };
  f.network.proxy = {.auto_detect = true, .auto_config_url_present = true,
                     .proxy_present = false};
  // Three addresses, two of them IPv4 (2) and one IPv6 (23), so the count and the two flags cannot
  // be mistaken for one another.
  f.network.families = {2, 23, 2};
  // The fake lookup moves the tick count on by 37, which becomes elapsed_ms.
  f.network.lookup_ms = 37;
}

class NetworkInfoReportTest : public ::testing::Test {
 protected:
  NetworkInfoReportTest() { AddAdapters(fakes); }

  // Takes the fakes as a parameter so that the table test can pass a new set per case while
  // sharing the folder. The port is left to its default, which is how the test of the request
  // comes to see 443.
  std::string Write(test::FakeReportServices& f) {
    const std::filesystem::path path = dir / "network_info.json";
    // Without this, a report left by the previous case could be read as the result of this one.
    std::filesystem::remove(path);
    EXPECT_TRUE(write_network_info_report(f.services, path, u"logs.torvane.example"));
    return ReadFile(path);
  }

  test::TempFolder dir;
  test::FakeReportServices fakes;
};

TEST_F(NetworkInfoReportTest, WritesCountsFlagsAndCodesButNoNameOrAddress) {
  const std::string text = Write(fakes);
  EXPECT_EQ(text, kExpected);
  for (const char* secret : kPrivateTexts) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  const auto json = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(MemberNames(json), test::kNetworkInfoMembers);
  EXPECT_EQ(MemberNames(json["dns"]), (std::vector<std::string>{"elapsed_ms", "error",
                                                                "address_count", "has_ipv4",
                                                                "has_ipv6"}));
  EXPECT_EQ(MemberNames(json["https"]), (std::vector<std::string>{"error", "status"}));
  EXPECT_EQ(MemberNames(json["adapters"][0]),
            (std::vector<std::string>{"if_type", "mtu", "transmit_link_bps",
                                      "receive_link_bps"}));
  EXPECT_TRUE(json["network_state"].is_null());

  // The probes: one lookup and one HEAD to the health path over TLS, with 5 s timeouts, no body
  // sent or read, every handle closed.
  EXPECT_EQ(fakes.network.adapter_buffer_sizes, std::vector<std::size_t>{16384});
  EXPECT_EQ(fakes.network.hosts_looked_up, std::vector<std::u16string>{u"logs.torvane.example"});
  EXPECT_EQ(fakes.network.stop_calls, 1);
  const platform::testing::ScriptedHttp& http = fakes.http;
  EXPECT_EQ(http.user_agent, u"TorvaneLegacy-Log/1.0");
  EXPECT_EQ(http.host, u"logs.torvane.example");
  EXPECT_EQ(http.port, 443);
  ASSERT_EQ(http.requests.size(), 1u);
  const platform::testing::RecordedRequest& request = http.requests[0];
  EXPECT_EQ(request.method, "HEAD");
  EXPECT_EQ(request.path, "/lgLogUpload/health");
  EXPECT_TRUE(request.secure);
  EXPECT_EQ(request.headers, "");  // no Accept types, no headers added
  ASSERT_TRUE(http.session_timeouts.has_value());
  EXPECT_TRUE(request.session_timeouts_set);
  EXPECT_EQ(http.session_timeouts->resolve_ms, 5000u);
  EXPECT_EQ(http.session_timeouts->connect_ms, 5000u);
  EXPECT_EQ(http.session_timeouts->send_ms, 5000u);
  EXPECT_EQ(http.session_timeouts->receive_ms, 5000u);
  EXPECT_TRUE(request.sent);
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.announced_length.value_or(0), 0u);
  EXPECT_TRUE(request.write_sizes.empty());
  EXPECT_EQ(request.data_queries, 0u);
  EXPECT_EQ(request.largest_read, 0u);
  EXPECT_EQ(http.live_handles, 0);
}

TEST_F(NetworkInfoReportTest, ProbeFailuresBecomeCodesAndFlags) {
  struct Case {
    const char* name;
    std::function<void(test::FakeReportServices&)> arrange;
    std::vector<std::pair<std::string, std::string>> edits;  // on the expected text
    std::vector<std::size_t> buffer_sizes = {16384};
  };
  const std::string no_adapters = R"("adapters":[])";
  // A failure of the session's `step`, or of the request's.
  const auto fail_http = [](HttpFailAt step, std::uint32_t code) {
    return [=](test::FakeReportServices& f) {
      if (step == HttpFailAt::kOpenSession || step == HttpFailAt::kConnect) {
        f.http.fail_session = step;
        f.http.fail_session_code = code;
      } else {
        f.http.responses.front().fail = step;
        f.http.responses.front().fail_code = code;
      }
    };
  };
  const Case cases[] = {
      {"adapter buffer too small: one retry with the size asked for",
       [](auto& f) {
         f.network.adapter_results = {111, 0};
         f.network.required_bytes = 1048575;
       },
       {},
       {16384, 1048575}},
      {"adapter buffer would have to be 1 MiB: no retry",
       [](auto& f) {
         f.network.adapter_results = {111};
         f.network.required_bytes = 1048576;
       },
       {{R"("adapter_query_error":0)", R"("adapter_query_error":111)"}, {kAdapters, no_adapters}}},
      {"retry still too small",
       [](auto& f) {
         f.network.adapter_results = {111, 111};
         f.network.required_bytes = 20000;
       },
       {{R"("adapter_query_error":0)", R"("adapter_query_error":111)"}, {kAdapters, no_adapters}},
       {16384, 20000}},
      {"adapter query fails",
       [](auto& f) { f.network.adapter_results = {232}; },
       {{R"("adapter_query_error":0)", R"("adapter_query_error":232)"}, {kAdapters, no_adapters}}},
      {"only loopback and adapters that are down",
       [](auto& f) {
         f.network.adapters.erase(f.network.adapters.begin() + 4);
         f.network.adapters.erase(f.network.adapters.begin() + 2);
         f.network.adapters.erase(f.network.adapters.begin());
       },
       {{kAdapters, no_adapters}}},
      {"proxy query fails: all proxy flags false",
       [](auto& f) { f.network.proxy_error = 12180; },
       {{R"("proxy_query_succeeded":true,"proxy_query_error":0,"proxy_auto_detect":true,)"
         R"("proxy_pac_configured":true)",
         R"("proxy_query_succeeded":false,"proxy_query_error":12180,"proxy_auto_detect":false,)"
         R"("proxy_pac_configured":false)"}}},
      {"a proxy server alone",
       [](auto& f) { f.network.proxy = {.proxy_present = true}; },
       {{R"("proxy_auto_detect":true,"proxy_pac_configured":true,"proxy_server_configured":false)",
         R"("proxy_auto_detect":false,"proxy_pac_configured":false,)"
         R"("proxy_server_configured":true)"}}},
      {"socket library does not start: no lookup",
       [](auto& f) { f.network.startup_result = 10091; },
       {{R"("dns":{"elapsed_ms":37,"error":0,"address_count":3,"has_ipv4":true,"has_ipv6":true})",
         R"("dns":{"elapsed_ms":0,"error":10091,"address_count":0,"has_ipv4":false,)"
         R"("has_ipv6":false})"}}},
      {"lookup fails",
       [](auto& f) { f.network.lookup_result = 11001; },
       {{R"("dns":{"elapsed_ms":37,"error":0,"address_count":3,"has_ipv4":true,"has_ipv6":true})",
         R"("dns":{"elapsed_ms":37,"error":11001,"address_count":0,"has_ipv4":false,)"
         R"("has_ipv6":false})"}}},
      {"IPv4 only, other families counted",
       [](auto& f) {
         f.network.families = {2, 2, 17};
       },
       {{R"("address_count":3,"has_ipv4":true,"has_ipv6":true)",
         R"("address_count":3,"has_ipv4":true,"has_ipv6":false)"}}},
      {"session cannot be opened",
       fail_http(HttpFailAt::kOpenSession, 12001),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":12001,"status":0})"}}},
      {"connection fails",
       fail_http(HttpFailAt::kConnect, 87),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":87,"status":0})"}}},
      {"request cannot be opened",
       fail_http(HttpFailAt::kOpenRequest, 12005),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":12005,"status":0})"}}},
      {"name not resolved on send",
       fail_http(HttpFailAt::kSend, 12007),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":12007,"status":0})"}}},
      {"no answer in time",
       fail_http(HttpFailAt::kReceive, 12002),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":12002,"status":0})"}}},
      {"status cannot be read: not an error",
       fail_http(HttpFailAt::kStatusCode, 12150),
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":0,"status":0})"}}},
      {"server answers 404",
       [](auto& f) { f.http.responses.front().status = 404; },
       {{R"("https":{"error":0,"status":200})", R"("https":{"error":0,"status":404})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeReportServices f;
    AddAdapters(f);
    c.arrange(f);
    const std::string text = Write(f);
    EXPECT_EQ(text, Replaced(kExpected, c.edits));
    EXPECT_TRUE(nlohmann::ordered_json::parse(text).is_object());
    EXPECT_EQ(f.network.adapter_buffer_sizes, c.buffer_sizes);
    EXPECT_EQ(f.network.stop_calls, f.network.startup_result == 0 ? 1 : 0);
    EXPECT_EQ(f.network.hosts_looked_up.size(), f.network.startup_result == 0 ? 1u : 0u);
    EXPECT_EQ(f.http.live_handles, 0);
  }
}

TEST_F(NetworkInfoReportTest, TheServerPortIsPassedAndOnlyTheWriteDecidesTheResult) {
  fakes.faults.refuse_open_of = "network_info.json";
  EXPECT_FALSE(write_network_info_report(fakes.services, dir / "network_info.json",
                                         u"127.0.0.1", 8443));
  EXPECT_EQ(fakes.http.port, 8443);
  EXPECT_EQ(fakes.http.host, u"127.0.0.1");
}

}  // namespace
}  // namespace logferry
