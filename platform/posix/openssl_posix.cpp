/*
 * Starts OpenSSL once per process, giving it the full path of openssl.cnf in the library's
 * built-in configuration directory.
 */
#include "platform/posix/openssl_posix.h"

#include <openssl/crypto.h>

#include <mutex>
#include <string>

namespace platform::internal {

void StartOpenSsl() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string system_file =
        std::string(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)) + "/openssl.cnf";
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    // Loading happens once per process: later starts, libcurl's included, load nothing more.
    if (settings == nullptr ||
        OPENSSL_INIT_set_config_filename(settings, system_file.c_str()) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings) != 1) {
      // When that file cannot be loaded, OpenSSL still starts, and with loading switched off, so
      // its later implicit starts read no configuration either.
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    }
    OPENSSL_INIT_free(settings);
  });
}

}  // namespace platform::internal
