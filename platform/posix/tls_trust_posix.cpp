#include "platform/posix/tls_trust_posix.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <system_error>

#include "platform/posix/curl_errors_posix.h"

namespace platform::internal {
namespace {

// The system's trusted roots come as one bundle file and as a directory of the same certificates
// named by subject hash. Loading the bundle parses every root (tens of milliseconds) on each new
// connection; the directory is searched only for the issuers a chain names. The directory is used
// instead of the bundle when libcurl knows both and the directory exists.
bool UseSystemRootsByHash(CURL* easy) {
  const char* bundle = nullptr;
  const char* directory = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory) != CURLE_OK || bundle == nullptr ||
      directory == nullptr) {
    return false;
  }
  std::error_code ignored;
  return std::filesystem::is_directory(directory, ignored);
}

// Adds the extra CA file to the roots libcurl has already loaded.
CURLcode AddExtraCa(CURL*, void* ssl_context, void* extra_ca_file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr ||
      X509_STORE_load_file(
          store, static_cast<const std::filesystem::path*>(extra_ca_file)->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

bool SetUpTlsTrust(CURL* easy, const std::filesystem::path& extra_ca_file, Error* error) {
  if (UseSystemRootsByHash(easy) && !SetCurlOption(easy, CURLOPT_CAINFO, nullptr, error)) {
    return false;
  }
  if (extra_ca_file.empty()) return true;
  return SetCurlOption(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa, error) &&
         SetCurlOption(easy, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&extra_ca_file), error);
}

}  // namespace platform::internal
