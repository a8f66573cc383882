// The trust store for outgoing TLS (HTTPS and IMAPS): the system's roots, or the files named by
// the standard SSL_CERT_FILE / SSL_CERT_DIR variables. Plain values; thread-safe.
#pragma once

#include <string>

namespace zavrin::tls {

struct TrustStore {
  std::string ca_file;  // PEM bundle of trusted roots; empty: the system default
  std::string ca_dir;   // hashed directory of trusted roots; empty: none beyond ca_file
};

// The trust store in force for this process: SSL_CERT_FILE and SSL_CERT_DIR when set and not
// empty (either replaces the system store), else the system's roots.
TrustStore SystemTrustStore();

}  // namespace zavrin::tls
