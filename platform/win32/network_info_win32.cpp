// The machine's network state from IP Helper (adapters), WinHTTP (the user's proxy settings) and
// Winsock (name lookups). The HEAD probe of the network report goes through the HttpClient of
// http_client_win32.cpp, not through this interface.
//
// Winsock's headers must come before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/network_info.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

static_assert(AF_INET == kAddressFamilyInet && AF_INET6 == kAddressFamilyInet6);
static_assert(ERROR_BUFFER_OVERFLOW == kErrorBufferOverflow && ERROR_NO_DATA == kErrorNoData);
static_assert(IF_TYPE_SOFTWARE_LOOPBACK == kIfTypeSoftwareLoopback &&
              IfOperStatusUp == kIfOperStatusUp);
static_assert(WSAEINVAL == kWsaInvalidArgument && WSAHOST_NOT_FOUND == kWsaHostNotFound);

// The numeric text of an IPv4 or IPv6 address ("192.0.2.1", "fe80::1%12" with its zone as Windows
// writes it); empty for other families. inet_ntop needs no started socket library.
std::string NumericAddress(const SOCKADDR* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
    std::string result = text;
    if (v6->sin6_scope_id != 0) result += "%" + std::to_string(v6->sin6_scope_id);
    return result;
  }
  return {};
}

NetworkAdapter DescribeAdapter(const IP_ADAPTER_ADDRESSES& entry) {
  NetworkAdapter adapter;
  if (entry.FriendlyName != nullptr) adapter.friendly_name = internal::FromWide(entry.FriendlyName);
  for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = entry.FirstUnicastAddress; unicast != nullptr;
       unicast = unicast->Next) {
    if (unicast->Address.lpSockaddr == nullptr) continue;
    std::string text = NumericAddress(unicast->Address.lpSockaddr);
    if (!text.empty()) adapter.unicast_addresses.push_back(std::move(text));
  }
  adapter.if_type = entry.IfType;
  adapter.oper_status = static_cast<std::uint32_t>(entry.OperStatus);
  adapter.mtu = entry.Mtu;
  adapter.transmit_link_bps = entry.TransmitLinkSpeed;
  adapter.receive_link_bps = entry.ReceiveLinkSpeed;
  return adapter;
}

// WinHTTP's own codes (12000 to 12199) have their texts in winhttp.dll, not in the system table.
bool FailWinHttpCall(Error* error, std::string_view call, DWORD code) {
  std::string text;
  if (code >= 12000 && code < 12200) {
    text = internal::WindowsErrorText(code, GetModuleHandleW(L"winhttp.dll"));
  }
  if (text.empty()) text = internal::WindowsErrorText(code);
  return FailCall(error, call, code, text);
}

class Win32NetworkQueries final : public NetworkQueries {
 public:
  std::uint32_t QueryAdapters(std::size_t buffer_bytes, std::vector<NetworkAdapter>* adapters,
                              std::size_t* required_bytes) override {
    // The list holds 64-bit members, so the zero-filled storage is 8-byte aligned. The call is
    // handed exactly `buffer_bytes`; the storage is never empty so that it always has an address.
    const ULONG size = static_cast<ULONG>(
        std::min<std::size_t>(buffer_bytes, std::numeric_limits<ULONG>::max() - 8));
    std::vector<ULONGLONG> storage(size / sizeof(ULONGLONG) + 1, 0);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data());
    ULONG length = size;
    const ULONG result =
        GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr, list, &length);
    if (result == ERROR_BUFFER_OVERFLOW) {
      *required_bytes = length;
      return result;
    }
    if (result != ERROR_SUCCESS) return result;
    std::vector<NetworkAdapter> found;
    for (const IP_ADAPTER_ADDRESSES* entry = list; entry != nullptr; entry = entry->Next) {
      found.push_back(DescribeAdapter(*entry));
    }
    *adapters = std::move(found);
    return ERROR_SUCCESS;
  }

  // Only whether each part is filled in leaves this function; the strings are freed here with
  // GlobalFree, as the call requires.
  bool QueryUserProxyConfig(ProxyConfigFlags* flags, Error* error) override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      return FailWinHttpCall(error, "WinHttpGetIEProxyConfigForCurrentUser", GetLastError());
    }
    ProxyConfigFlags result;
    result.auto_detect = config.fAutoDetect != FALSE;
    result.auto_config_url_present = config.lpszAutoConfigUrl != nullptr;
    result.proxy_present = config.lpszProxy != nullptr;
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text != nullptr) GlobalFree(text);
    }
    *flags = result;
    return true;
  }

  std::int32_t StartSockets() override {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }

  void StopSockets() override { WSACleanup(); }

  // GetAddrInfoW returns the Winsock code itself. With all-zero hints Windows lists every address
  // once (socket type and protocol 0), so the families are those of the addresses.
  std::int32_t ResolveHost(std::u16string_view host, std::vector<int>* families) override {
    // The call takes a terminated name: one with a NUL inside would be looked up cut short.
    if (host.find(u'\0') != std::u16string_view::npos) return WSAEINVAL;
    ADDRINFOW hints{};
    ADDRINFOW* list = nullptr;
    const INT result = GetAddrInfoW(internal::Wide(host).c_str(), nullptr, &hints, &list);
    if (result != 0) return result;
    families->clear();
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
      families->push_back(entry->ai_family);
    }
    FreeAddrInfoW(list);
    return 0;
  }
};

}  // namespace

NetworkQueries& SystemNetworkQueries() {
  static Win32NetworkQueries network;
  return network;
}

}  // namespace platform
