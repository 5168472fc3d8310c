// Contract of the Windows network queries against the system the tests run on (Windows or Wine):
// the adapter list and its buffer rule, the user's proxy settings and name lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/network_info.h"
#include "platform/testing/test_platform.h"

namespace platform {
namespace {

TEST(NetworkQueriesWin32Test, TooSmallABufferAsksForTheSizeThatThenHoldsTheList) {
  NetworkQueries& network = SystemNetworkQueries();
  constexpr std::size_t kAmple = 1 << 19;
  std::vector<NetworkAdapter> first;
  std::size_t required = 0;
  ASSERT_EQ(network.QueryAdapters(kAmple, &first, &required), 0u);
  ASSERT_FALSE(first.empty());

  struct Case {
    std::size_t buffer_bytes;
    std::uint32_t result;
  };
  const Case cases[] = {{0, kErrorBufferOverflow}, {64, kErrorBufferOverflow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_bytes);
    std::vector<NetworkAdapter> adapters;
    required = 0;
    EXPECT_EQ(network.QueryAdapters(c.buffer_bytes, &adapters, &required), c.result);
    EXPECT_TRUE(adapters.empty());  // filled only on success
    EXPECT_GT(required, c.buffer_bytes);
    ASSERT_LT(required, kAmple);

    // The size asked for holds the same list.
    std::vector<NetworkAdapter> retried;
    EXPECT_EQ(network.QueryAdapters(required, &retried, &required), 0u);
    EXPECT_EQ(retried.size(), first.size());
  }
}

TEST(NetworkQueriesWin32Test, ListsTheLoopbackAdapterUpWithItsAddress) {
  std::vector<NetworkAdapter> adapters;
  std::size_t required = 0;
  ASSERT_EQ(SystemNetworkQueries().QueryAdapters(1 << 19, &adapters, &required), 0u);
  const auto loopback =
      std::find_if(adapters.begin(), adapters.end(), [](const NetworkAdapter& adapter) {
        return adapter.if_type == kIfTypeSoftwareLoopback;
      });
  ASSERT_NE(loopback, adapters.end());
  EXPECT_EQ(loopback->oper_status, kIfOperStatusUp);
  EXPECT_NE(std::find(loopback->unicast_addresses.begin(), loopback->unicast_addresses.end(),
                      "127.0.0.1"),
            loopback->unicast_addresses.end());
  for (const NetworkAdapter& adapter : adapters) {
    SCOPED_TRACE(adapter.if_type);
    EXPECT_FALSE(adapter.friendly_name.empty());
    EXPECT_GE(adapter.oper_status, kIfOperStatusUp);
    EXPECT_LE(adapter.oper_status, kIfOperStatusLowerLayerDown);
    for (const std::string& address : adapter.unicast_addresses) {
      EXPECT_TRUE(address.find('.') != std::string::npos || address.find(':') != std::string::npos)
          << address;
    }
  }
}

TEST(NetworkQueriesWin32Test, ReadsTheUsersProxyFlags) {
  ProxyConfigFlags flags;
  flags.auto_config_url_present = true;
  flags.proxy_present = true;
  Error error;
  ASSERT_TRUE(SystemNetworkQueries().QueryUserProxyConfig(&flags, &error)) << error.text;
  if (testing::RunningUnderWine()) {
    // The test run's fresh prefix has no proxy server and no configuration script.
    EXPECT_FALSE(flags.proxy_present);
    EXPECT_FALSE(flags.auto_config_url_present);
  }
}

TEST(NetworkQueriesWin32Test, ResolvesNamesInAStartedSocketLibrary) {
  NetworkQueries& network = SystemNetworkQueries();
  ASSERT_EQ(network.StartSockets(), 0);
  // A second start is counted and needs its own stop.
  ASSERT_EQ(network.StartSockets(), 0);
  network.StopSockets();

  struct Case {
    std::u16string host;
    std::int32_t result;
    bool ipv4;                 // on success: whether IPv4 entries are listed
    std::optional<bool> ipv6;  // and IPv6 entries; nullopt where it depends on the system
  };
  const Case cases[] = {
      {u"127.0.0.1", 0, true, false},
      {u"::1", 0, false, true},
      {u"localhost", 0, true, std::nullopt},
      {std::u16string(u"localhost\0.invalid", 18), kWsaInvalidArgument, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host.begin(), c.host.end()));
    std::vector<int> families = {-1};
    EXPECT_EQ(network.ResolveHost(c.host, &families), c.result);
    if (c.result != 0) {
      EXPECT_EQ(families, std::vector<int>{-1});
      continue;
    }
    ASSERT_FALSE(families.empty());
    const bool any_ipv4 = std::count(families.begin(), families.end(), kAddressFamilyInet) > 0;
    const bool any_ipv6 = std::count(families.begin(), families.end(), kAddressFamilyInet6) > 0;
    EXPECT_EQ(any_ipv4, c.ipv4);
    if (c.ipv6) {
      EXPECT_EQ(any_ipv6, *c.ipv6);
    }
    for (const int family : families) {
      EXPECT_TRUE(family == kAddressFamilyInet || family == kAddressFamilyInet6) << family;
    }
  }
  network.StopSockets();
}

}  // namespace
}  // namespace platform
