// The certificates the libcurl client trusts: the system's roots, plus the extra CA file of the
// client's options.
#pragma once

#include <curl/curl.h>

#include <filesystem>

#include "platform/error.h"

namespace platform::internal {

// Sets `easy` up to trust the system's roots and, when `extra_ca_file` is not empty, the
// certificates of that PEM file besides them. The file is loaded in each new connection's TLS
// set-up; one that cannot be loaded fails that connection (kHttpErrorSecureFailure).
// `extra_ca_file` must outlive `easy`.
[[nodiscard]] bool SetUpTlsTrust(CURL* easy, const std::filesystem::path& extra_ca_file,
                                 Error* error);

}  // namespace platform::internal
