// Implicit TLS to the IMAP server over OpenSSL: a bounded TCP connect, the handshake with SNI,
// and the server's chain and name checked against the `tls` trust store inside the handshake,
// so that nothing is sent to a server that fails the check.
#pragma once

#include <string>

#include "base/result.h"
#include "imap/stream.h"

namespace zavrin::imap {

// Connects to host:port over TCP and TLS and verifies the server's chain and name. Fails with a
// text naming the address and the reason (refused, timed out, handshake, certificate).
[[nodiscard]] Result<Transport> OpenTransport(const std::string& host, int port,
                                              const TransportBounds& bounds);

// Whether `host` is an IPv4 or IPv6 address literal rather than a name.
bool IsIPAddress(const std::string& host);

}  // namespace zavrin::imap
