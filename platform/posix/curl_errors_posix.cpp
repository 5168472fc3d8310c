#include "platform/posix/curl_errors_posix.h"

#include <string>

#include "platform/http_client.h"
#include "platform/posix/http_client_posix.h"

namespace platform {
namespace internal {
namespace {

struct CodeText {
  std::uint32_t code;
  CURLcode representative;
};

// The libcurl failure whose text stands for each client code.
constexpr CodeText kCodeTexts[] = {
    {kHttpErrorOutOfHandles, CURLE_OUT_OF_MEMORY},
    {kHttpErrorTimeout, CURLE_OPERATION_TIMEDOUT},
    {kHttpErrorInternal, CURLE_FAILED_INIT},
    {kHttpErrorInvalidUrl, CURLE_URL_MALFORMAT},
    {kHttpErrorUnrecognizedScheme, CURLE_UNSUPPORTED_PROTOCOL},
    {kHttpErrorNameNotResolved, CURLE_COULDNT_RESOLVE_HOST},
    {kHttpErrorOperationCancelled, CURLE_ABORTED_BY_CALLBACK},
    {kHttpErrorIncorrectHandleState, CURLE_BAD_FUNCTION_ARGUMENT},
    {kHttpErrorCannotConnect, CURLE_COULDNT_CONNECT},
    {kHttpErrorConnectionError, CURLE_RECV_ERROR},
    {kHttpErrorInvalidServerResponse, CURLE_WEIRD_SERVER_REPLY},
    {kHttpErrorSecureFailure, CURLE_PEER_FAILED_VERIFICATION},
};

}  // namespace

std::uint32_t HttpCodeFromCurl(CURLcode result) {
  // clang-format off
  switch (result) {
    case CURLE_OK: return kErrorSuccess;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrorTimeout;
    case CURLE_URL_MALFORMAT: return kHttpErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kHttpErrorUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kHttpErrorCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return kHttpErrorConnectionError;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kHttpErrorInvalidServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED: return kHttpErrorSecureFailure;
    case CURLE_ABORTED_BY_CALLBACK: return kHttpErrorOperationCancelled;
    default: return kHttpErrorCurlBase | static_cast<std::uint32_t>(result);
  }
  // clang-format on
}

}  // namespace internal

std::string HttpErrorMessage(std::uint32_t code) {
  if ((code & 0xFF000000u) == kHttpErrorCurlBase) {
    return curl_easy_strerror(static_cast<CURLcode>(code & 0xFFFFu));
  }
  for (const internal::CodeText& entry : internal::kCodeTexts) {
    if (entry.code == code) return curl_easy_strerror(entry.representative);
  }
  return "";
}

std::string HttpErrorReason(const Error& error) {
  std::string message = HttpErrorMessage(error.code);
  // The client's failures carry libcurl's error buffer (or its text for the code) as their text.
  if (message.empty() || error.text.empty()) return message;
  return error.text;
}

}  // namespace platform
