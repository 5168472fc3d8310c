// What only the libcurl client has: the extra CA file it trusts besides the system's roots, and
// codes for libcurl failures that have no Windows counterpart.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/posix/http_client_posix.h"
#include "platform/testing/http_exchange.h"
#include "platform/testing/https_test_server.h"

namespace platform {
namespace {

TEST(HttpErrorMessagePosixTest, LibcurlCodesWithoutACounterpartCarryLibcurlsText) {
  for (const CURLcode result : {CURLE_SSL_ENGINE_NOTFOUND, CURLE_TOO_MANY_REDIRECTS}) {
    SCOPED_TRACE(result);
    EXPECT_EQ(HttpErrorMessage(kHttpErrorCurlBase | static_cast<std::uint32_t>(result)),
              curl_easy_strerror(result));
  }
}

// The test CA is trusted only through the extra CA file: without it, with another CA in it, or
// with a file that cannot be loaded, the server is refused before anything is sent.
TEST(HttpClientPosixTest, TrustComesFromTheExtraCaFileAndNowhereElse) {
  const std::filesystem::path& ca = testing::TestCaDirectory();
  if (ca.empty()) GTEST_SKIP() << "openssl could not make a test CA";
  testing::Seen<bool> served(false);
  testing::HttpsTestServer server;
  server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    served.Set(true);
    res.set_content("secret", "text/plain");
  });
  server.Start();
  struct Case {
    const char* name;
    HttpClientOptions options;
    bool trusted;
  };
  const Case cases[] = {
      {"system roots only", {}, false},
      {"an unrelated CA", {.extra_ca_file = ca / "other-ca.pem"}, false},
      {"a missing CA file", {.extra_ca_file = ca / "absent.pem"}, false},
      {"the test CA", {.extra_ca_file = ca / "ca.pem"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served.Set(false);
    auto client = NewSystemHttpClient(c.options);
    Error error;
    auto session = client->OpenSession(u"test-agent/1.0", &error);
    ASSERT_NE(session, nullptr) << error.text;
    auto connection = session->Connect(u"127.0.0.1", server.port(), &error);
    ASSERT_NE(connection, nullptr) << error.text;
    const testing::HttpExchange outcome = testing::RunHttpRequest(*connection, u"GET", u"/file");
    EXPECT_EQ(outcome.complete, c.trusted) << outcome.error.text;
    EXPECT_EQ(served.Get(), c.trusted);
    if (!c.trusted) {
      EXPECT_EQ(outcome.error.code, kHttpErrorSecureFailure) << outcome.error.text;
    }
  }
}

}  // namespace
}  // namespace platform
