// Checking the IMAP server's certificate chain with OpenSSL: libetpan's GnuTLS build checks
// nothing itself. Thread-safe.
#pragma once

#include <libetpan/libetpan.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zavrin::imap {

// Verifies `chain` (DER certificates, the server's first) against the process trust store
// (tls::SystemTrustStore) for a TLS server, and that the first names `host` (a DNS name, or an
// IP address literal matched against the IP addresses of the certificate).
[[nodiscard]] Result<void> VerifyChain(const std::vector<std::string>& chain,
                                       const std::string& host);

// Whether `host` is an IPv4 or IPv6 address literal rather than a name.
bool IsIPAddress(const std::string& host);

// VerifyChain over the chain that the TLS layer of `stream` received.
[[nodiscard]] Result<void> VerifyServerChain(mailstream* stream, const std::string& host);

}  // namespace zavrin::imap
