// What the POSIX HTTP client (libcurl) adds to the codes of platform/http_client.h.
#pragma once

#include <cstdint>

namespace platform {

// A libcurl failure with no Windows HTTP service counterpart is reported as
// kHttpErrorCurlBase | its CURLcode; HttpErrorMessage gives libcurl's text for it.
inline constexpr std::uint32_t kHttpErrorCurlBase = 0x21000000;

}  // namespace platform
