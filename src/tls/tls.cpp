#include "tls/tls.h"

#include <cstdlib>

namespace zavrin::tls {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

TrustStore SystemTrustStore() {
  // The same variables OpenSSL and most TLS clients honour; an empty value counts as unset.
  TrustStore store;
  store.ca_file = env("SSL_CERT_FILE");
  store.ca_dir = env("SSL_CERT_DIR");
  return store;
}

}  // namespace zavrin::tls
