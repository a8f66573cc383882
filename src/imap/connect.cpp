/*
 * Opens a TCP connection with non-blocking sockets, trying the resolved addresses in order under
 * one shared deadline. The first that connects is handed to the caller; a failed one is closed,
 * and its error is kept as the reason in case no later address connects.
 */
#include "imap/connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "log/log.h"

namespace zavrin::imap {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

std::string Address(const std::string& host, int port) { return host + ":" + std::to_string(port); }

Result<int> ConnectTCP(const std::string& host, int port, std::chrono::seconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return Error("connect to " + Address(host, port) + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // Starts after the look-up and is shared, so a silent first address can use up the time of the
  // rest.
  const auto deadline = Clock::now() + limit;
  std::string reason = "no address";
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        // With no time left poll is skipped, since a negative timeout would make it wait without
        // end.
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
          // connected.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    // A timeout the system reports before the deadline is this address's failure alone, and the
    // next one is tried.
    if (err == ETIMEDOUT && Clock::now() >= deadline) {
      close(fd);
      return Error("TCP connection to " + Address(host, port) + " not established within " +
                   log::Value(limit).text());
    }
    if (err == 0) return fd;
    close(fd);
    reason = std::strerror(err);
    if (Clock::now() >= deadline) break;
  }
  return Error("connect to " + Address(host, port) + ": " + reason);
}

}  // namespace zavrin::imap
