// The trust store for outgoing TLS (HTTPS and IMAPS): the system's roots, or the files named by
// the standard SSL_CERT_FILE / SSL_CERT_DIR variables. Plain values; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace zavrin::tls {

// When both fields are empty the system's default roots are trusted; when either is set, only
// the named file and/or directory are (the other one adds nothing).
struct TrustStore {
  std::string caFile;  // PEM bundle of trusted roots; empty: the system default (see above)
  std::string caDir;   // hashed directory of trusted roots; empty: none beyond caFile

  // Whether this is the system's default store (neither a file nor a directory named).
  bool IsSystemDefault() const { return caFile.empty() && caDir.empty(); }
};

// The trust store in force for this process: SSL_CERT_FILE and SSL_CERT_DIR when set and not
// empty (either replaces the system store), else the system's roots.
TrustStore SystemTrustStore();

// An OpenSSL certificate store holding `trust`, shared and read-only once built (OpenSSL locks
// its own look-ups, so any number of connections may verify against it at once).
using X509Store = std::shared_ptr<x509_store_st>;

// The certificate store for `trust`: the named PEM file is read at once, the named directory is
// searched by subject hash (OpenSSL's `openssl rehash` layout) when a chain is checked, and the
// system default is OpenSSL's default file and directory. Built once per process for each
// distinct store, so that every connection does not parse the roots anew. Fails, naming the
// file or directory and the variable that names it, when the file does not exist, is not a
// regular file, cannot be read or holds no PEM certificate, and when a directory does not exist,
// is not one, cannot be read, is empty or holds no file named by subject hash.
[[nodiscard]] Result<X509Store> LoadStore(const TrustStore& trust);

}  // namespace zavrin::tls
