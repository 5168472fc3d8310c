// libcurl's failures in the HTTP client's codes (platform/http_client.h) and libcurl's texts.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "platform/error.h"

namespace platform::internal {

// The client code for a libcurl result: the Windows HTTP service's code where one fits, else
// kHttpErrorCurlBase | result. CURLE_OK gives kErrorSuccess, CURLE_OUT_OF_MEMORY
// kErrorNotEnoughMemory.
std::uint32_t HttpCodeFromCurl(CURLcode result);

// curl_easy_setopt; a failure is reported with its client code and libcurl's text.
template <typename T>
[[nodiscard]] bool SetCurlOption(CURL* easy, CURLoption option, T value, Error* error) {
  const CURLcode result = curl_easy_setopt(easy, option, value);
  if (result == CURLE_OK) return true;
  return Fail(error, HttpCodeFromCurl(result), curl_easy_strerror(result));
}

}  // namespace platform::internal
