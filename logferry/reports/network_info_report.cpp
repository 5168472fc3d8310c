#include "logferry/reports/network_info_report.h"

#include <memory>
#include <string>
#include <vector>

#include "logferry/reports/report_output.h"

namespace logferry {
namespace {

// The defaults are what the report shows for a lookup that fails: no addresses and both flags
// false.
struct LookupOutcome {
  std::uint64_t elapsed_ms = 0;
  std::int32_t error = 0;
  std::int64_t address_count = 0;
  bool has_ipv4 = false;
  bool has_ipv6 = false;
};

struct ProbeOutcome {
  std::uint32_t error = 0;   // 0 when a response arrived
  std::uint32_t status = 0;  // 0 without a response or when it could not be read
};

// Times the lookup alone, since the first tick is read after StartSockets. A failed start takes
// the place of the lookup's own code, and ResolveHost is then not called.
LookupOutcome look_up_host(ReportServices& services, std::u16string_view host) {
  LookupOutcome outcome;
  const std::int32_t startup = services.network.StartSockets();
  const std::uint64_t before = services.machine.TickCountMs();
  std::vector<int> families;
  outcome.error = startup == 0 ? services.network.ResolveHost(host, &families) : startup;
  const std::uint64_t after = services.machine.TickCountMs();
  // The ticks are unsigned, so a second reading below the first would wrap to a huge number; it is
  // reported as 0 instead.
  outcome.elapsed_ms = after >= before ? after - before : 0;
  if (outcome.error == 0) {
    // Counts addresses of other families too: families 2, 2 and 17 give a count of 3 with has_ipv4
    // true and has_ipv6 false.
    outcome.address_count = static_cast<std::int64_t>(families.size());
    for (const int family : families) {
      outcome.has_ipv4 = outcome.has_ipv4 || family == platform::kAddressFamilyInet;
      outcome.has_ipv6 = outcome.has_ipv6 || family == platform::kAddressFamilyInet6;
    }
  }
  // StopSockets balances a successful StartSockets only; a failed start has nothing to undo.
  if (startup == 0) services.network.StopSockets();
  return outcome;
}

// One HEAD request for the health path; no body is read and no header but the status is looked at.
// The handles close in reverse order of opening when the function returns.
ProbeOutcome probe_health(platform::HttpClient& http, std::u16string_view host,
                          std::uint16_t port) {
  ProbeOutcome outcome;
  platform::Error error;
  const std::unique_ptr<platform::HttpSession> session = http.OpenSession(kReportUserAgent, &error);
  if (session == nullptr) {
    outcome.error = error.code;
    return outcome;
  }
  // Session timeouts apply to the requests opened after them. Their result does not count.
  const platform::HttpTimeouts timeouts{kHealthProbeTimeoutMs, kHealthProbeTimeoutMs,
                                        kHealthProbeTimeoutMs, kHealthProbeTimeoutMs};
  static_cast<void>(session->SetTimeouts(timeouts, nullptr));
  const std::unique_ptr<platform::HttpConnection> connection =
      session->Connect(host, port, &error);
  if (connection == nullptr) {
    outcome.error = error.code;
    return outcome;
  }
  const std::unique_ptr<platform::HttpRequest> request =
      connection->OpenRequest(u"HEAD", kHealthProbePath, {}, true, &error);
  // The chain stops at the first failing step, so a null request is not used and `error` holds
  // that step's code.
  if (request == nullptr || !request->Send({}, &error) || !request->ReceiveResponse(&error)) {
    outcome.error = error.code;
    return outcome;
  }
  std::uint32_t status = 0;
  // By now a response has arrived, so an unreadable status leaves both fields 0 rather than
  // counting as a failed probe.
  if (request->QueryStatusCode(&status, nullptr)) outcome.status = status;
  return outcome;
}

}  // namespace

bool write_network_info_report(ReportServices& services, const std::filesystem::path& file_path,
                               std::u16string_view server_host, std::uint16_t server_port) {
  std::vector<platform::NetworkAdapter> adapters;
  std::size_t required = 0;
  std::uint32_t adapter_error =
      services.network.QueryAdapters(kFirstAdapterBufferBytes, &adapters, &required);
  if (adapter_error == platform::kErrorBufferOverflow && required < kAdapterBufferLimitBytes) {
    adapter_error = services.network.QueryAdapters(required, &adapters, &required);
  }

  platform::ProxyConfigFlags proxy;
  platform::Error proxy_error;
  const bool proxy_ok = services.network.QueryUserProxyConfig(&proxy, &proxy_error);
  if (!proxy_ok) proxy = platform::ProxyConfigFlags();

  const LookupOutcome lookup = look_up_host(services, server_host);
  const ProbeOutcome probe = probe_health(services.http, server_host, server_port);

  std::string text;
  ReportJson json(&text);
  json.BeginObject();
  json.Unsigned("schema_version", 1);
  json.Unsigned("collected_unix_ms", services.clock.UnixMs());
  json.Null("network_state");
  json.Unsigned("adapter_query_error", adapter_error);
  json.Null("wifi_signal_quality");
  json.Null("wifi_query_error");
  json.Bool("proxy_query_succeeded", proxy_ok);
  json.Unsigned("proxy_query_error", proxy_ok ? 0 : proxy_error.code);
  json.Bool("proxy_auto_detect", proxy.auto_detect);
  json.Bool("proxy_pac_configured", proxy.auto_config_url_present);
  json.Bool("proxy_server_configured", proxy.proxy_present);

  json.BeginObject("dns");
  json.Unsigned("elapsed_ms", lookup.elapsed_ms);
  json.Signed("error", lookup.error);
  json.Signed("address_count", lookup.address_count);
  json.Bool("has_ipv4", lookup.has_ipv4);
  json.Bool("has_ipv6", lookup.has_ipv6);
  json.EndObject();

  json.BeginObject("https");
  json.Unsigned("error", probe.error);
  json.Unsigned("status", probe.status);
  json.EndObject();

  json.BeginArray("adapters");
  if (adapter_error == 0) {
    for (const platform::NetworkAdapter& adapter : adapters) {
      if (adapter.oper_status != platform::kIfOperStatusUp ||
          adapter.if_type == platform::kIfTypeSoftwareLoopback) {
        continue;
      }
      json.BeginObject();
      json.Unsigned("if_type", adapter.if_type);
      json.Unsigned("mtu", adapter.mtu);
      json.Unsigned("transmit_link_bps", adapter.transmit_link_bps);
      json.Unsigned("receive_link_bps", adapter.receive_link_bps);
      json.EndObject();
    }
  }
  json.EndArray();
  json.EndObject();
  text += '\n';
  return write_text_file(services.files, file_path, text);
}

}  // namespace logferry
