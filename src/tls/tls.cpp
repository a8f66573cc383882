#include "tls/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace zavrin::tls {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The reason of the earliest queued OpenSSL error, and the queue emptied.
std::string takeOpenSSLError() {
  unsigned long code = ERR_peek_error();
  std::string why = "unknown error";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    why = reason != nullptr ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return why;
}

Result<X509Store> buildStore(const TrustStore& trust) {
  X509Store store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("cannot create a certificate store");
  std::string file = trust.ca_file;
  std::string dir = trust.ca_dir;
  if (trust.IsSystemDefault()) {
    // OpenSSL's compiled-in defaults, not its SSL_CERT_* variables: SystemTrustStore has
    // already read those (an empty value there means unset, which OpenSSL does not know).
    file = X509_get_default_cert_file();
    dir = X509_get_default_cert_dir();
  }
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    // The system file may be missing where the roots live in the directory alone.
    if (!trust.IsSystemDefault()) {
      return Error("cannot load trusted certificates from " + file + ": " + takeOpenSSLError());
    }
    ERR_clear_error();
  }
  // A directory look-up reads nothing now: each chain check loads the files it needs.
  if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
    return Error("cannot use trusted certificate directory " + dir + ": " + takeOpenSSLError());
  }
  // What libcurl sets on the store it builds itself: trusted certificates win over copies the
  // peer sends, and a trusted intermediate can anchor a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

TrustStore SystemTrustStore() {
  // The same variables OpenSSL and most TLS clients honour; an empty value counts as unset.
  TrustStore store;
  store.ca_file = env("SSL_CERT_FILE");
  store.ca_dir = env("SSL_CERT_DIR");
  return store;
}

Result<X509Store> LoadStore(const TrustStore& trust) {
  // A cache of immutable stores, not state: a process trusts few distinct stores (usually one),
  // and parsing a system bundle of a few hundred roots costs tens of milliseconds each time.
  // Never destroyed: a store freed by a static destructor could outlive OpenSSL's own clean-up.
  static std::mutex mu;
  static auto* built = new std::map<std::pair<std::string, std::string>, X509Store>();
  std::lock_guard<std::mutex> g(mu);
  auto key = std::make_pair(trust.ca_file, trust.ca_dir);
  if (auto it = built->find(key); it != built->end()) return it->second;
  Result<X509Store> store = buildStore(trust);
  if (store.ok()) built->emplace(std::move(key), *store);
  return store;
}

}  // namespace zavrin::tls
