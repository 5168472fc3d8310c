// The conversions behind the POSIX NetworkQueries, exposed for their tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::internal {

// A Linux interface's ARPHRD_* type as an IANA ifType. `loopback` is the IFF_LOOPBACK flag,
// `wireless` whether sysfs shows a "wireless" or "phy80211" entry for it.
std::uint32_t IfTypeFromLinux(unsigned arphrd_type, bool loopback, bool wireless);

// A sysfs operstate text ("up", "down", ...) as an IF_OPER_STATUS value. "unknown", which drivers
// that do not track the state report, counts as up when the interface is up and running.
std::uint32_t OperStatusFromLinux(std::string_view operstate, bool up_and_running);

// A getaddrinfo result (0 or an EAI_* value; `saved_errno` for EAI_SYSTEM) as a Winsock code.
std::int32_t ResolveErrorFromEai(int eai, int saved_errno);

}  // namespace platform::internal
