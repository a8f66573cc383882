// Opening PKCS#12 archives with a pickup password (module-internal; the ZIP extraction uses it),
// and the OpenSSL failure text the extraction shares. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/openssl.h"

namespace zavrin::extract {

// The reason OpenSSL queued for the last failure after `prefix` (`fallback` when none); the
// queue is emptied so that a later failure does not report this one.
Error opensslError(const std::string& prefix, const char* fallback);

struct PKCS12Contents {
  tls::EvpPkeyPtr key;
  // The certificate of `key` first, then the others in bag order.
  std::vector<tls::X509Ptr> certificates;
};

// Decodes a PKCS#12 archive with `password`: verifies its MAC when it has one, opens every
// safe (older ciphers through OpenSSL's legacy provider), and requires exactly one private key,
// at least one certificate (at most 1,000) and one whose public key is the key's. Every
// iteration count is weighed before its derivation runs: one above 1,000,000, or more than
// 2,000,000 over the file, is refused, and so is a key derivation other than PBKDF2 or the
// older salt-and-count schemes. Errors start with "pkcs12: ".
[[nodiscard]] Result<PKCS12Contents> decodePKCS12(std::string_view der,
                                                  const std::string& password);

// `key` as an unencrypted PKCS#8 "PRIVATE KEY" PEM block.
[[nodiscard]] Result<std::string> privateKeyPEM(EVP_PKEY* key);

}  // namespace zavrin::extract
