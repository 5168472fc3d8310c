// Contract of the POSIX network queries against the running Linux system, and the conversions
// behind them.
#include <net/if_arp.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/network_info.h"
#include "platform/posix/network_info_posix.h"

namespace platform {
namespace {

// Checks the adapter list against the machine's real interfaces, so it needs a running loopback
// interface that has 127.0.0.1. The adapter is looked up by that address, not by its name.
TEST(NetworkQueriesPosixTest, ListsTheLoopbackInterfaceWithItsTypeAndState) {
  std::vector<NetworkAdapter> adapters;
  std::size_t required = 0;
  ASSERT_EQ(SystemNetworkQueries().QueryAdapters(16384, &adapters, &required), 0u);
  ASSERT_FALSE(adapters.empty());
  const auto loopback =
      std::find_if(adapters.begin(), adapters.end(), [](const NetworkAdapter& adapter) {
        return std::find(adapter.unicast_addresses.begin(), adapter.unicast_addresses.end(),
                         "127.0.0.1") != adapter.unicast_addresses.end();
      });
  ASSERT_NE(loopback, adapters.end());
  EXPECT_EQ(loopback->if_type, kIfTypeSoftwareLoopback);
  EXPECT_EQ(loopback->oper_status, kIfOperStatusUp);  // its operstate is "unknown", but it runs
  EXPECT_GT(loopback->mtu, 0u);
  for (const NetworkAdapter& adapter : adapters) {
    EXPECT_FALSE(adapter.friendly_name.empty());
    // The status values run from 1 for up to 7 for lower layer down, so the two bounds also catch
    // a status left at zero.
    EXPECT_GE(adapter.oper_status, kIfOperStatusUp);
    EXPECT_LE(adapter.oper_status, kIfOperStatusLowerLayerDown);
    // Holds for interfaces without a known speed too, since both rates then keep their defaults.
    EXPECT_EQ(adapter.transmit_link_bps, adapter.receive_link_bps);
  }
}

// Expects localhost to resolve on the machine. The count check guards the SOCK_STREAM hint in
// ResolveHost: without it, one address could show up three times.
TEST(NetworkQueriesPosixTest, ResolvesLocalhostWithOneEntryPerAddress) {
  NetworkQueries& network = SystemNetworkQueries();
  ASSERT_EQ(network.StartSockets(), 0);
  std::vector<int> families;
  ASSERT_EQ(network.ResolveHost(u"localhost", &families), 0);
  ASSERT_FALSE(families.empty());
  // localhost has at most one IPv4 and one IPv6 address; a list per socket type would repeat them.
  EXPECT_LE(families.size(), 2u);
  for (const int family : families) {
    EXPECT_TRUE(family == kAddressFamilyInet || family == kAddressFamilyInet6) << family;
  }
  // A lone high surrogate has no UTF-8 form, so the host is rejected before getaddrinfo is asked.
  EXPECT_EQ(network.ResolveHost(std::u16string(1, char16_t(0xD800)), &families),
            kWsaInvalidArgument);
  network.StopSockets();
}

// Changes the environment of the whole test process, so the old values are kept and put back at
// the end. All six variables are cleared first, because any one of them set outside would make the
// first expectation fail.
TEST(NetworkQueriesPosixTest, ProxyFlagsFollowTheEnvironmentWithoutFailing) {
  const char* const names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                               "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An unset variable is stored as nullopt and an empty one as an empty string, so that each can
    // be restored as it was.
    saved.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
    unsetenv(name);
  }
  ProxyConfigFlags flags;
  Error error;
  ASSERT_TRUE(SystemNetworkQueries().QueryUserProxyConfig(&flags, &error));
  EXPECT_FALSE(flags.proxy_present);
  // An empty value counts as unset, so the flag has to stay false.
  setenv("HTTPS_PROXY", "", 1);
  ASSERT_TRUE(SystemNetworkQueries().QueryUserProxyConfig(&flags, &error));
  EXPECT_FALSE(flags.proxy_present);
  // HTTPS_PROXY is still empty here, so this shows that one non-empty variable is enough. The
  // other two flags must stay false, as the environment gives no source for them.
  setenv("http_proxy", "http://proxy.example:3128", 1);
  ASSERT_TRUE(SystemNetworkQueries().QueryUserProxyConfig(&flags, &error));
  EXPECT_TRUE(flags.proxy_present);
  EXPECT_FALSE(flags.auto_detect);
  EXPECT_FALSE(flags.auto_config_url_present);

  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

// Feeds the conversions fixed inputs, which covers types and states the test machine may not have.
TEST(NetworkQueriesPosixTest, LinuxTypesStatesAndLookupErrorsMapOntoTheWindowsValues) {
  struct TypeCase {
    unsigned arphrd;
    bool loopback;
    bool wireless;
    std::uint32_t if_type;
  };
  // The Ethernet rows differ only in their flags: none gives Ethernet, wireless gives Wi-Fi, and
  // loopback overrides the type. InfiniBand stands for the types that have no case of their own.
  const TypeCase types[] = {
      {ARPHRD_ETHER, false, false, kIfTypeEthernet},
      {ARPHRD_ETHER, false, true, kIfTypeIeee80211},
      {ARPHRD_LOOPBACK, false, false, kIfTypeSoftwareLoopback},
      {ARPHRD_ETHER, true, false, kIfTypeSoftwareLoopback},
      {ARPHRD_PPP, false, false, kIfTypePpp},
      {ARPHRD_TUNNEL, false, false, kIfTypeTunnel},
      {ARPHRD_NONE, false, false, kIfTypePropVirtual},
      {ARPHRD_INFINIBAND, false, false, kIfTypeOther},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.arphrd);
    EXPECT_EQ(internal::IfTypeFromLinux(c.arphrd, c.loopback, c.wireless), c.if_type);
  }

  // Here and in the next line the flag contradicts the text, and the text must win. Only "unknown"
  // lets the flag decide.
  EXPECT_EQ(internal::OperStatusFromLinux("up", false), kIfOperStatusUp);
  EXPECT_EQ(internal::OperStatusFromLinux("down", true), kIfOperStatusDown);
  EXPECT_EQ(internal::OperStatusFromLinux("lowerlayerdown", true), kIfOperStatusLowerLayerDown);
  EXPECT_EQ(internal::OperStatusFromLinux("dormant", true), kIfOperStatusDormant);
  EXPECT_EQ(internal::OperStatusFromLinux("unknown", true), kIfOperStatusUp);
  EXPECT_EQ(internal::OperStatusFromLinux("unknown", false), kIfOperStatusUnknown);

  EXPECT_EQ(internal::ResolveErrorFromEai(0, 0), 0);
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_NONAME, 0), kWsaHostNotFound);
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_AGAIN, 0), kWsaTryAgain);
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_FAIL, 0), kWsaNoRecovery);
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_MEMORY, 0), kWsaNotEnoughMemory);
  // The saved errno is used for EAI_SYSTEM alone; ENOENT becomes 2, the Windows code for a file
  // not found.
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_SYSTEM, ENOENT), 2);
  // EAI_OVERFLOW has no case, so it takes the default path, and the expected value is built to
  // hold for either sign.
  EXPECT_EQ(internal::ResolveErrorFromEai(EAI_OVERFLOW, 0),
            kResolveErrorPosixBase + (EAI_OVERFLOW < 0 ? -EAI_OVERFLOW : EAI_OVERFLOW));
}

}  // namespace
}  // namespace platform
