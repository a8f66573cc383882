// The TCP connection to the IMAP server, bounded in time.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace zavrin::imap {

// "host:port", as errors name the server.
std::string Address(const std::string& host, int port);

// A connected, non-blocking TCP socket to host:port within `limit`, trying each address of the
// host in turn (the name look-up itself is the system resolver's, bounded by its own settings).
// The caller owns the descriptor. Fails with "connect to HOST:PORT: REASON", or "TCP connection
// to HOST:PORT not established within LIMIT".
[[nodiscard]] Result<int> ConnectTCP(const std::string& host, int port,
                                     std::chrono::seconds limit);

}  // namespace zavrin::imap
