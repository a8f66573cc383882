// One DNS exchange over UDP or TCP: connect, send and receive each within a limit, no retry.
// Every call has its own socket; thread-safe.
// Our own sockets, since ldns's send functions take a UDP reply without waiting for the
// request's ID.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin::dns {

// Where a message goes; `server` is "host:port" or "[IPv6 address]:port".
struct ExchangeTarget {
  std::string server;
  bool tcp = false;
  std::chrono::milliseconds timeout{2000};
};

// Sends `message` (wire form) and returns the reply's wire form. Over UDP the first datagram
// from the server carrying the message's ID is the reply (others are dropped) and the receive
// limit covers the whole wait; over TCP the one message the server sends back. Host names are
// resolved with the system resolver before the limits start, which the system bounds.
[[nodiscard]] Result<std::string> exchange(const ExchangeTarget& target, std::string_view message);

}  // namespace zavrin::dns
