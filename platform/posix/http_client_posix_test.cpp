// What only the libcurl client has: codes for libcurl failures that have no Windows counterpart.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/posix/http_client_posix.h"

namespace platform {
namespace {

TEST(HttpErrorMessagePosixTest, LibcurlCodesWithoutACounterpartCarryLibcurlsText) {
  for (const CURLcode result : {CURLE_SSL_ENGINE_NOTFOUND, CURLE_TOO_MANY_REDIRECTS}) {
    SCOPED_TRACE(result);
    EXPECT_EQ(HttpErrorMessage(kHttpErrorCurlBase | static_cast<std::uint32_t>(result)),
              curl_easy_strerror(result));
  }
}

}  // namespace
}  // namespace platform
