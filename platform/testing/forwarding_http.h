// The HTTP client factory of a test of a program's entry, which takes a plain function: the
// clients it makes hand every session to the client the test names, and the options the last one
// was made with are kept.
#pragma once

#include <memory>
#include <string_view>

#include "platform/http_client.h"

namespace platform::testing {

class ForwardingHttp final : public HttpClient {
 public:
  // Where sessions go; the test sets it and keeps it alive while the entry runs.
  inline static HttpClient* target = nullptr;
  inline static HttpClientOptions last_options;

  static std::unique_ptr<HttpClient> Make(const HttpClientOptions& options) {
    last_options = options;
    return std::make_unique<ForwardingHttp>();
  }

  std::unique_ptr<HttpSession> OpenSession(std::u16string_view agent, Error* error) override {
    return target->OpenSession(agent, error);
  }
};

}  // namespace platform::testing
