// gen-cert's certificate file: what the leaf of a PEM bundle says (serial, expiry, names) and
// whether the certificate already in the output file still serves, so that a daily job asks
// the CA only when a renewal is due. Pure functions over OpenSSL; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/openssl.h"

namespace zavrin::cmd {

// The first certificate of a bundle: the one issued for the request (the CA's chain follows it).
struct LeafCertificate {
  tls::X509Ptr certificate;
  std::string serial;                               // upper-case hexadecimal, "1A2B"
  std::chrono::system_clock::time_point notAfter;   // the end of its validity
};

// The leaf of the PEM text `bundle`. Fails with "no certificate in the bundle" when its first
// PEM block is not a readable certificate.
[[nodiscard]] Result<LeafCertificate> ReadLeaf(std::string_view bundle);

// Whether `leaf` is valid for every name of `domains` as a TLS client checks a name: its
// subjectAltName DNS entries, in any case, a wildcard covering one whole leftmost label
// ("*.example.test" covers "www.example.test", not "example.test" nor "a.b.example.test"). A
// requested wildcard is covered by the same wildcard. An empty list is never covered.
bool Covers(const LeafCertificate& leaf, const std::vector<std::string>& domains);

// The certificate in `path` when it still serves: it covers `domains` and ends more than
// `renewDays` days after `now`. nullopt when a renewal is due, which includes a file that is
// missing, unreadable, not a regular file, or holds no certificate.
std::optional<LeafCertificate> CurrentCertificate(const std::string& path,
                                                  const std::vector<std::string>& domains,
                                                  long long renewDays,
                                                  std::chrono::system_clock::time_point now);

}  // namespace zavrin::cmd
