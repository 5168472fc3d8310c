/*
 * Answers adapter, proxy and host name queries from Linux sources and reports the results in
 * Windows terms. QueryAdapters walks the getifaddrs list, has DescribeInterface read an
 * interface's details from sysfs when its name first appears, and adds the IP addresses entry by
 * entry. ResolveHost turns a UTF-16 name into the address families that getaddrinfo finds. Neither
 * the conversion functions nor the query object keep state, so the queries need no particular
 * order. A sysfs value that cannot be read leads to a fallback value, not to a failed query.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/network_info.h"
#include "platform/posix/error_posix.h"
#include "platform/posix/network_info_posix.h"
#include "platform/posix/system_files_posix.h"
#include "platform/text.h"

namespace platform {
namespace internal {
namespace {

constexpr unsigned kArphrdIp6Gre = 823;  // <linux/if_arp.h>; the C library's header lacks it

}  // namespace

std::uint32_t IfTypeFromLinux(unsigned arphrd_type, bool loopback, bool wireless) {
  // The loopback flag is tested first, so it wins over whatever type the kernel reports.
  if (loopback || arphrd_type == ARPHRD_LOOPBACK) return kIfTypeSoftwareLoopback;
  switch (arphrd_type) {
    // Linux Wi-Fi interfaces normally report the Ethernet type, so only the sysfs hint tells the
    // two apart.
    case ARPHRD_ETHER: return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return kIfTypeIeee80211;
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre: return kIfTypeTunnel;
    // TUN devices without a link-layer header report this type.
    case ARPHRD_NONE: return kIfTypePropVirtual;
    default: return kIfTypeOther;
  }
}

std::uint32_t OperStatusFromLinux(std::string_view operstate, bool up_and_running) {
  if (operstate == "up") return kIfOperStatusUp;
  if (operstate == "down") return kIfOperStatusDown;
  if (operstate == "testing") return kIfOperStatusTesting;
  if (operstate == "dormant") return kIfOperStatusDormant;
  if (operstate == "notpresent") return kIfOperStatusNotPresent;
  if (operstate == "lowerlayerdown") return kIfOperStatusLowerLayerDown;
  // Reached by "unknown" and by text that matches nothing above, the empty string included. The
  // comparisons are exact, so a trailing newline would end up here too.
  return up_and_running ? kIfOperStatusUp : kIfOperStatusUnknown;
}

std::int32_t ResolveErrorFromEai(int eai, int saved_errno) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_BADFLAGS: return kWsaInvalidArgument;
    case EAI_SOCKTYPE: return kWsaSocketTypeNotSupported;
    case EAI_FAMILY:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kWsaFamilyNotSupported;
    case EAI_SERVICE: return kWsaTypeNotFound;
    // EAI_SYSTEM means the real cause is in errno, which is why the caller has to pass the value
    // it saved.
    case EAI_SYSTEM: return static_cast<std::int32_t>(WindowsCodeFromErrno(saved_errno));
    // The C libraries differ in the sign of EAI values, so the magnitude is added: -12 and 12 both
    // give kResolveErrorPosixBase + 12.
    default: return kResolveErrorPosixBase + (eai < 0 ? -eai : eai);
  }
}

}  // namespace internal

namespace {

std::string SysfsPath(const std::string& interface, const char* entry) {
  return "/sys/class/net/" + interface + "/" + entry;
}

std::optional<long long> SysfsNumber(const std::string& interface, const char* entry) {
  const std::optional<std::string> text =
      internal::ReadSystemFileLine(SysfsPath(interface, entry).c_str());
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 0);
  // The whole line must be a number: "1500" gives 1500, while "1500x" gives nothing.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

bool SysfsExists(const std::string& interface, const char* entry) {
  return access(SysfsPath(interface, entry).c_str(), F_OK) == 0;
}

// Any family other than AF_INET is measured as IPv6, so callers must pass one of these two.
// NI_NUMERICHOST formats the address without a name lookup.
std::optional<std::string> NumericAddress(const sockaddr* address) {
  const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                         : sizeof(sockaddr_in6);
  char text[NI_MAXHOST];
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(text);
}

NetworkAdapter DescribeInterface(const std::string& name, unsigned flags) {
  NetworkAdapter adapter;
  adapter.friendly_name = internal::Utf16FromSystemText(name);
  const long long type = SysfsNumber(name, "type").value_or(-1);
  const bool wireless = SysfsExists(name, "wireless") || SysfsExists(name, "phy80211");
  // An unreadable type becomes 0xFFFF, which matches no case and yields kIfTypeOther unless the
  // loopback flag is set.
  adapter.if_type = internal::IfTypeFromLinux(type < 0 ? 0xFFFFu : static_cast<unsigned>(type),
                                              (flags & IFF_LOOPBACK) != 0, wireless);
  const std::optional<std::string> operstate =
      internal::ReadSystemFileLine(SysfsPath(name, "operstate").c_str());
  const bool up_and_running = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
  // Without an operstate file the flags decide, just as they do for the text "unknown".
  adapter.oper_status = operstate ? internal::OperStatusFromLinux(*operstate, up_and_running)
                                  : (up_and_running ? kIfOperStatusUp : kIfOperStatusUnknown);
  const long long mtu = SysfsNumber(name, "mtu").value_or(0);
  // Zero stands for an MTU that is unreadable, not positive or too large for 32 bits.
  adapter.mtu = mtu > 0 && mtu <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(mtu) : 0;
  // Mbit/s; -1 (or a read error) while the link is down or the driver does not know it.
  const long long mbps = SysfsNumber(name, "speed").value_or(0);
  // The upper bound keeps absurd readings out and the product far below the 64-bit limit. A speed
  // of 1000 becomes 1000000000 bit/s; a rejected one leaves both rates at their defaults.
  if (mbps > 0 && mbps < 100000000LL) {
    adapter.transmit_link_bps = static_cast<std::uint64_t>(mbps) * 1000000;
    adapter.receive_link_bps = adapter.transmit_link_bps;
  }
  return adapter;
}

bool EnvironmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

class PosixNetworkQueries final : public NetworkQueries {
 public:
  // The two size parameters are ignored because getifaddrs allocates its own list. The output
  // vector is replaced only on success.
  std::uint32_t QueryAdapters(std::size_t, std::vector<NetworkAdapter>* adapters,
                              std::size_t*) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return internal::WindowsCodeFromErrno(errno);
    std::vector<std::string> names;
    std::vector<NetworkAdapter> found;
    // An interface has one entry per address, so "lo" can appear several times. names and found
    // grow together, and a position in one is the position in the other.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      const std::string name = entry->ifa_name;
      auto at = std::find(names.begin(), names.end(), name);
      if (at == names.end()) {
        names.push_back(name);
        found.push_back(DescribeInterface(name, entry->ifa_flags));
        // push_back may have moved the elements, so the iterator is taken again before it serves
        // as an index below.
        at = names.end() - 1;
      }
      const sockaddr* address = entry->ifa_addr;
      // Entries may have no address or a link-layer one. They still list the interface but add no
      // address to it.
      if (address != nullptr &&
          (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        if (std::optional<std::string> text = NumericAddress(address)) {
          found[static_cast<std::size_t>(at - names.begin())].unicast_addresses.push_back(
              *std::move(text));
        }
      }
    }
    freeifaddrs(list);
    if (found.empty()) return kErrorNoData;
    *adapters = std::move(found);
    return 0;
  }

  bool QueryUserProxyConfig(ProxyConfigFlags* flags, Error*) override {
    *flags = ProxyConfigFlags();
    // One non-empty variable is enough. Their values are not parsed, the other flags keep their
    // defaults, and the query does not fail.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (EnvironmentSet(name)) flags->proxy_present = true;
    }
    return true;
  }

  // POSIX sockets need no process-wide start or stop.
  std::int32_t StartSockets() override { return 0; }
  void StopSockets() override {}

  std::int32_t ResolveHost(std::u16string_view host, std::vector<int>* families) override {
    const std::optional<std::string> name = Utf16ToUtf8(host);
    if (!name) return kWsaInvalidArgument;
    addrinfo hints {};
    // Without a socket type getaddrinfo would repeat each address for stream, datagram and raw
    // sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(name->c_str(), nullptr, &hints, &list);
    // Saved at once, before another call can change errno.
    const int saved_errno = errno;
    if (result != 0) return internal::ResolveErrorFromEai(result, saved_errno);
    families->clear();
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      // The Windows and Linux numbers for a family can differ, so the two IP families are
      // translated and others pass through as they are.
      families->push_back(entry->ai_family == AF_INET6 ? kAddressFamilyInet6
                          : entry->ai_family == AF_INET ? kAddressFamilyInet
                                                        : entry->ai_family);
    }
    freeaddrinfo(list);
    return 0;
  }
};

}  // namespace

NetworkQueries& SystemNetworkQueries() {
  // Built on first use; C++ makes that initialization thread-safe.
  static PosixNetworkQueries network;
  return network;
}

}  // namespace platform
