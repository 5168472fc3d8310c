// The one start of OpenSSL for the POSIX services that use it (SHA-256 and the HTTPS client).
#pragma once

namespace platform::internal {

// Starts OpenSSL once, with the system's own configuration file (OPENSSLDIR/openssl.cnf) read by
// its name. OpenSSL would otherwise read the file that the OPENSSL_CONF environment variable
// names, at its first use of any kind; that file can change protocols and trust and load code,
// and the programs take no setting from the environment (Bootrelay runs elevated). Call before
// any other OpenSSL or libcurl call. Thread-safe.
void StartOpenSsl();

}  // namespace platform::internal
