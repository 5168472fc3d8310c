// Test support: one HTTP request run through every step of the client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace platform::testing {

// How far one request got, and what it brought back.
struct HttpExchange {
  bool sent = false;
  bool received = false;
  std::uint32_t status = 0;
  bool length_present = false;
  std::string length;
  bool complete = false;  // the body was read to its end without an error
  std::string body;
  Error error;            // the first failure
};

// Opens, sends and receives one request on `connection` and reads its whole body, stopping at the
// first step that fails.
inline HttpExchange RunHttpRequest(HttpConnection& connection, std::u16string_view method,
                                   std::u16string_view path,
                                   std::span<const std::uint8_t> body = {},
                                   const std::vector<std::u16string>& accept = {},
                                   std::u16string_view headers = u"") {
  HttpExchange exchange;
  std::unique_ptr<HttpRequest> request =
      connection.OpenRequest(method, path, accept, true, &exchange.error);
  if (!request) return exchange;
  if (!headers.empty() && !request->AddHeaders(headers, &exchange.error)) return exchange;
  exchange.sent = request->Send(body, &exchange.error);
  if (!exchange.sent) return exchange;
  exchange.received = request->ReceiveResponse(&exchange.error);
  if (!exchange.received) return exchange;
  if (!request->QueryStatusCode(&exchange.status, &exchange.error) ||
      !request->QueryContentLength(&exchange.length, &exchange.length_present,
                                   &exchange.error)) {
    return exchange;
  }
  std::vector<std::uint8_t> chunk(65536);
  while (true) {
    std::size_t read = 0;
    if (!request->ReadData(chunk, &read, &exchange.error)) return exchange;
    if (read == 0) break;
    exchange.body.append(reinterpret_cast<const char*>(chunk.data()), read);
  }
  exchange.complete = true;
  return exchange;
}

}  // namespace platform::testing
