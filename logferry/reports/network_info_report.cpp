/*
 * Collects adapter, proxy, lookup and HTTPS results one after another, then appends them to a
 * single line of JSON and hands it to write_text_file. A query that fails does not stop the ones
 * after it: its code goes into the report and its other values stay at zero, false or an empty
 * list. The lookup and the health request are separate helpers that return plain outcome structs,
 * so the text is built only after the probing is over.
 */
#include "logferry/reports/network_info_report.h"

#include <memory>
#include <string>
#include <vector>

#include "logferry/reports/report_output.h"

namespace logferry {
namespace {

using internal::append_bool;
using internal::append_signed;
using internal::append_unsigned;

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
  // One retry with the size asked for, and no loop: 1048575 bytes is still tried, 1048576 is not.
  // If the second call overflows as well, its code is what the report shows.
  if (adapter_error == platform::kErrorBufferOverflow && required < kAdapterBufferLimitBytes) {
    adapter_error = services.network.QueryAdapters(required, &adapters, &required);
  }

  platform::ProxyConfigFlags proxy;
  platform::Error proxy_error;
  const bool proxy_ok = services.network.QueryUserProxyConfig(&proxy, &proxy_error);
  // A failed query may have filled the flags in part, so they are reset and the report shows false
  // for them.
  if (!proxy_ok) proxy = platform::ProxyConfigFlags();

  const LookupOutcome lookup = look_up_host(services, server_host);
  const ProbeOutcome probe = probe_health(services.http, server_host, server_port);

  // The values are numbers, booleans and null, so nothing here needs string quoting. The order of
  // the appends is the order of the members in the file.
  std::string text = "{\"schema_version\":1,\"collected_unix_ms\":";
  append_unsigned(text, services.clock.UnixMs());
  text += ",\"network_state\":null,\"adapter_query_error\":";
  append_unsigned(text, adapter_error);
  text += ",\"wifi_signal_quality\":null,\"wifi_query_error\":null";
  text += ",\"proxy_query_succeeded\":";
  append_bool(text, proxy_ok);
  text += ",\"proxy_query_error\":";
  append_unsigned(text, proxy_ok ? 0 : proxy_error.code);
  text += ",\"proxy_auto_detect\":";
  append_bool(text, proxy.auto_detect);
  text += ",\"proxy_pac_configured\":";
  append_bool(text, proxy.auto_config_url_present);
  text += ",\"proxy_server_configured\":";
  append_bool(text, proxy.proxy_present);

  text += ",\"dns\":{\"elapsed_ms\":";
  append_unsigned(text, lookup.elapsed_ms);
  text += ",\"error\":";
  append_signed(text, lookup.error);
  text += ",\"address_count\":";
  append_signed(text, lookup.address_count);
  text += ",\"has_ipv4\":";
  append_bool(text, lookup.has_ipv4);
  text += ",\"has_ipv6\":";
  append_bool(text, lookup.has_ipv6);
  text += "}";

  text += ",\"https\":{\"error\":";
  append_unsigned(text, probe.error);
  text += ",\"status\":";
  append_unsigned(text, probe.status);
  text += "}";

  text += ",\"adapters\":[";
  // After an error the list stays empty; adapter_query_error tells this apart from a PC with no
  // active adapter.
  if (adapter_error == 0) {
    bool first = true;
    for (const platform::NetworkAdapter& adapter : adapters) {
      if (adapter.oper_status != platform::kIfOperStatusUp ||
          adapter.if_type == platform::kIfTypeSoftwareLoopback) {
        continue;
      }
      // The comma depends on what was written, not on the index, because skipped adapters would
      // otherwise leave stray commas.
      if (!first) text += ',';
      first = false;
      text += "{\"if_type\":";
      append_unsigned(text, adapter.if_type);
      text += ",\"mtu\":";
      append_unsigned(text, adapter.mtu);
      text += ",\"transmit_link_bps\":";
      append_unsigned(text, adapter.transmit_link_bps);
      text += ",\"receive_link_bps\":";
      append_unsigned(text, adapter.receive_link_bps);
      text += '}';
    }
  }
  text += "]}\n";
  return write_text_file(services.files, file_path, text);
}

}  // namespace logferry
