// The machine's network state: adapters, the user's proxy configuration and name lookups, in the
// terms of the Windows IP Helper, WinHTTP and Winsock calls that deliver them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// IANA ifType values, as Windows reports an adapter's type.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// IF_OPER_STATUS values.
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;
inline constexpr std::uint32_t kIfOperStatusTesting = 3;
inline constexpr std::uint32_t kIfOperStatusUnknown = 4;
inline constexpr std::uint32_t kIfOperStatusDormant = 5;
inline constexpr std::uint32_t kIfOperStatusNotPresent = 6;
inline constexpr std::uint32_t kIfOperStatusLowerLayerDown = 7;

// Adapter query results besides 0 (Windows system error codes).
inline constexpr std::uint32_t kErrorBufferOverflow = 111;  // the buffer is too small
inline constexpr std::uint32_t kErrorNoData = 232;          // the system has no adapter

// Address families as Windows numbers them.
inline constexpr int kAddressFamilyInet = 2;
inline constexpr int kAddressFamilyInet6 = 23;

// Name lookup results (Winsock codes).
inline constexpr std::int32_t kWsaNotEnoughMemory = 8;
inline constexpr std::int32_t kWsaInvalidArgument = 10022;
inline constexpr std::int32_t kWsaSocketTypeNotSupported = 10044;
inline constexpr std::int32_t kWsaFamilyNotSupported = 10047;
inline constexpr std::int32_t kWsaTypeNotFound = 10109;
inline constexpr std::int32_t kWsaHostNotFound = 11001;
inline constexpr std::int32_t kWsaTryAgain = 11002;
inline constexpr std::int32_t kWsaNoRecovery = 11003;
inline constexpr std::int32_t kWsaNoData = 11004;
// A POSIX lookup failure with no Winsock counterpart: kResolveErrorPosixBase + the EAI value
// negated (glibc's EAI values are negative).
inline constexpr std::int32_t kResolveErrorPosixBase = 0x22000000;

// One adapter of the list GetAdaptersAddresses returns. The name and addresses identify the
// machine and its user; they serve diagnostics and tests and are never written into a report.
struct NetworkAdapter {
  std::u16string friendly_name;
  std::vector<std::string> unicast_addresses;  // numeric text forms
  std::uint32_t if_type = kIfTypeOther;
  std::uint32_t oper_status = kIfOperStatusUnknown;
  std::uint32_t mtu = 0;
  std::uint64_t transmit_link_bps = 0;
  std::uint64_t receive_link_bps = 0;
};

// Which parts the user's proxy configuration fills in (WinHttpGetIEProxyConfigForCurrentUser).
// The strings themselves (addresses and URLs) never leave the implementation.
struct ProxyConfigFlags {
  bool auto_detect = false;
  bool auto_config_url_present = false;
  bool proxy_present = false;
};

// Thread-safe, except that StartSockets and StopSockets pair up on the caller's side.
//
// POSIX mapping (Linux):
// - QueryAdapters: every interface getifaddrs lists, in the order of its first entry, with its
//   IPv4 and IPv6 addresses; type, state, MTU and speed from /sys/class/net/<name>: loopback
//   (IFF_LOOPBACK or ARPHRD_LOOPBACK) -> 24; Ethernet framing with a "wireless" or "phy80211"
//   entry -> 71, else -> 6; PPP -> 23; IP tunnels -> 131; no framing (tun) -> 53; other -> 1.
//   operstate "up" -> 1, "down" 2, "testing" 3, "dormant" 5, "notpresent" 6, "lowerlayerdown"
//   7, and "unknown" (drivers that do not track it, loopback included) -> 1 when the interface is
//   up and running, else 4. The link speed (Mbit/s) times 10^6 is both transmit and receive
//   speed; 0 when the driver does not know it. The buffer size is a Windows limit: POSIX never
//   reports kErrorBufferOverflow. No interface at all gives kErrorNoData; a getifaddrs failure
//   gives errno mapped as in platform/error.h.
// - QueryUserProxyConfig: the proxy variables of the process environment. https_proxy,
//   HTTPS_PROXY, http_proxy, HTTP_PROXY or all_proxy, ALL_PROXY set and not empty -> proxy
//   present. There is no automatic detection or configuration script; it never fails. (The
//   POSIX HTTP client itself ignores these variables.)
// - StartSockets / StopSockets: nothing to start (0).
// - ResolveHost: getaddrinfo restricted to stream sockets, so the list has one entry per address
//   as the Windows lookup with all-zero hints has (glibc would list every address once per
//   socket type). Families are mapped (AF_INET6 -> 23). EAI codes map onto the Winsock codes:
//   EAI_NONAME -> 11001, EAI_AGAIN -> 11002, EAI_FAIL -> 11003, EAI_NODATA -> 11004,
//   EAI_MEMORY -> 8, EAI_BADFLAGS -> 10022, EAI_SOCKTYPE -> 10044, EAI_FAMILY and
//   EAI_ADDRFAMILY -> 10047, EAI_SERVICE -> 10109; EAI_SYSTEM -> errno mapped; others ->
//   kResolveErrorPosixBase + the negated EAI value.
class NetworkQueries {
 public:
  virtual ~NetworkQueries() = default;

  // GetAdaptersAddresses with family unspecified and gateway addresses included, into a
  // zero-filled buffer of `buffer_bytes`. Returns 0 with the adapters in the system's order;
  // kErrorBufferOverflow with `*required_bytes` set when the list needs a larger buffer; or
  // another Windows error code. `*adapters` is filled only on 0.
  [[nodiscard]] virtual std::uint32_t QueryAdapters(std::size_t buffer_bytes,
                                                    std::vector<NetworkAdapter>* adapters,
                                                    std::size_t* required_bytes) = 0;
  // The current user's proxy configuration; on failure the system error code.
  [[nodiscard]] virtual bool QueryUserProxyConfig(ProxyConfigFlags* flags, Error* error) = 0;
  // WSAStartup for version 2.2: 0 or its error code. Each success is paired with StopSockets.
  [[nodiscard]] virtual std::int32_t StartSockets() = 0;
  // WSACleanup.
  virtual void StopSockets() = 0;
  // GetAddrInfoW of `host` with no service name and all-zero hints (any family, socket type and
  // protocol): 0 or the lookup's error code. On 0, `*families` receives the address family of
  // every entry of the returned list, in list order. Requires a started socket library.
  [[nodiscard]] virtual std::int32_t ResolveHost(std::u16string_view host,
                                                 std::vector<int>* families) = 0;
};

// The machine's network (static lifetime).
NetworkQueries& SystemNetworkQueries();

}  // namespace platform
