// Test support: NetworkQueries with scripted results.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/network_info.h"
#include "platform/testing/fake_machine_info.h"

namespace platform::testing {

// Adapters, proxy and lookup with scripted results. A lookup advances the machine's tick count by
// `lookup_ms`.
class FakeNetworkQueries final : public platform::NetworkQueries {
 public:
  explicit FakeNetworkQueries(FakeMachineInfo& machine) : machine_(machine) {}

  std::vector<platform::NetworkAdapter> adapters;
  std::vector<std::uint32_t> adapter_results{0};  // one per call; the last one repeats
  std::size_t required_bytes = 0;                 // reported with kErrorBufferOverflow
  std::vector<std::size_t> adapter_buffer_sizes;  // asked for, per call

  std::uint32_t proxy_error = 0;  // not 0: the proxy query fails with it
  platform::ProxyConfigFlags proxy;

  std::int32_t startup_result = 0;
  std::int32_t lookup_result = 0;
  std::vector<int> families;
  std::uint64_t lookup_ms = 0;
  std::vector<std::u16string> hosts_looked_up;
  int stop_calls = 0;

  std::uint32_t QueryAdapters(std::size_t buffer_bytes, std::vector<platform::NetworkAdapter>* list,
                              std::size_t* required) override {
    const std::size_t call = adapter_buffer_sizes.size();
    adapter_buffer_sizes.push_back(buffer_bytes);
    const std::uint32_t result = adapter_results[std::min(call, adapter_results.size() - 1)];
    if (result == platform::kErrorBufferOverflow) *required = required_bytes;
    if (result == 0) *list = adapters;
    return result;
  }
  bool QueryUserProxyConfig(platform::ProxyConfigFlags* flags, platform::Error* error) override {
    *flags = proxy;  // even on failure, so the report must not trust it then
    if (proxy_error != 0) {
      return platform::Fail(error, proxy_error, "WinHttpGetIEProxyConfigForCurrentUser failed");
    }
    return true;
  }
  std::int32_t StartSockets() override { return startup_result; }
  void StopSockets() override { ++stop_calls; }
  std::int32_t ResolveHost(std::u16string_view host, std::vector<int>* out) override {
    hosts_looked_up.emplace_back(host);
    machine_.ticks += lookup_ms;
    if (lookup_result == 0) *out = families;
    return lookup_result;
  }

 private:
  FakeMachineInfo& machine_;
};

}  // namespace platform::testing
