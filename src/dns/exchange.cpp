/*
 * Sends one DNS message to a server over TCP or UDP and returns the reply as raw bytes, of which
 * only the ID is examined. exchange resolves the address, opens a non-blocking socket, connects it
 * and passes it to overTcp or overUdp. Each wait goes through waitFor with a fixed deadline.
 * Connecting, sending and receiving get the full timeout each, so with 2000 ms an exchange may
 * take about 6 seconds, plus the name look-up. Nothing is retried and no state outlives a call.
 */
#include "dns/exchange.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dns/ldns_handles.h"

namespace zavrin::dns {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of the descriptor; a copy would close it twice. It accepts -1, so the result of
// ::socket can be wrapped first and tested afterwards.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// freeaddrinfo releases the whole linked list, so only its head may be owned this way.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Reads errno, so it has to be called before anything else can change it.
Error sysError(const std::string& what, const std::string& server) {
  return Error(what + " " + server + ": " + std::strerror(errno));
}

// "host:port" split at the last colon; a host in brackets loses them and must be, where it
// holds a colon itself (an IPv6 address).
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& server) {
  // Splitting at the last colon gives "::1" and "53" for "[::1]:53". Without brackets "::1:53" is
  // refused, because its last group could be part of the address or the port.
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return Error("address " + server + ": missing port");
  std::string host = server.substr(0, colon);
  std::string port = server.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("address " + server + ": too many colons; write an IPv6 address in brackets, as in [::1]:53");
  } else if (host.find_first_of("[]") != std::string::npos) {
    return Error("address " + server + ": unbalanced brackets");
  }
  // Digits are required because exchange passes AI_NUMERICSERV, which rules out service names such
  // as "domain".
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return Error("address " + server + ": the port is not a number");
  }
  if (host.empty()) return Error("address " + server + ": missing host");
  return std::make_pair(host, port);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> waitFor(int fd, short events, Clock::time_point deadline, const std::string& what,
                     const std::string& server) {
  // The time left is worked out anew on each turn, so interrupted polls do not extend the
  // deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(what + " " + server + ": i/o timeout");
    pollfd p{fd, events, 0};
    // The cast above rounds down, so 1 is added: with 1.7 ms left poll waits 2 ms and wakes after
    // the deadline, not just before it. A poll that times out returns 0, and the next turn reports
    // the timeout.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(what, server);
    }
    // Errors and hang-ups also make poll return a positive count; the caller's next socket call
    // reports them.
    if (n > 0) return Ok{};
  }
}

Result<void> sendAll(int fd, std::string_view data, Clock::time_point deadline, const std::string& server) {
  while (!data.empty()) {
    if (auto ready = waitFor(fd, POLLOUT, deadline, "write to", server); !ready) return ready;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. TCP may accept only part of the data, so the loop goes on with the
    // rest under the same deadline.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("write to", server);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

// Succeeds only with exactly size bytes. A close before that is an error, even if some bytes have
// arrived.
Result<void> readFull(int fd, char* out, size_t size, Clock::time_point deadline, const std::string& server) {
  size_t done = 0;
  while (done < size) {
    if (auto ready = waitFor(fd, POLLIN, deadline, "read from", server); !ready) return ready;
    const ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return sysError("read from", server);
    }
    if (n == 0) return Error("read from " + server + ": the server closed the connection");
    done += static_cast<size_t>(n);
  }
  return Ok{};
}

Result<void> connectWithin(int fd, const addrinfo* ai, std::chrono::milliseconds timeout,
                           const std::string& server) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return Ok{};
  // On a non-blocking socket EINPROGRESS is the normal answer for TCP, and after EINTR the
  // connection attempt goes on in the background; both are waited for.
  if (errno != EINPROGRESS && errno != EINTR) return sysError("dial", server);
  if (auto ready = waitFor(fd, POLLOUT, Clock::now() + timeout, "dial", server); !ready) return ready;
  // Writable means only that the attempt has ended. SO_ERROR tells how, and its code is put into
  // errno because sysError reads it there.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sysError("dial", server);
  if (err != 0) {
    errno = err;
    return sysError("dial", server);
  }
  return Ok{};
}

Result<std::string> overTcp(int fd, const ExchangeTarget& target, std::string_view message) {
  // DNS over TCP puts a two-byte length before the message; without this check a size of 65536
  // would wrap to 0 in the cast.
  if (message.size() > 0xffff) return Error("cannot send a message longer than 65535 bytes");
  std::string framed;
  appendU16(framed, static_cast<uint16_t>(message.size()));
  framed += message;
  if (auto sent = sendAll(fd, framed, Clock::now() + target.timeout, target.server); !sent) {
    return std::move(sent).error();
  }
  // One deadline covers the length and the body, so a slow server cannot gain time between the
  // two.
  const auto deadline = Clock::now() + target.timeout;
  char length[2];
  if (auto got = readFull(fd, length, 2, deadline, target.server); !got) return std::move(got).error();
  std::string reply(readU16(std::string_view(length, 2), 0), '\0');
  if (auto got = readFull(fd, reply.data(), reply.size(), deadline, target.server); !got) {
    return std::move(got).error();
  }
  // A wrong ID fails at once here, while overUdp waits on: this connection carries a single
  // question, so no other answer is to be expected.
  if (reply.size() >= 2 && readU16(reply, 0) != readU16(message, 0)) {
    return Error("read from " + target.server + ": the reply's ID is not the request's");
  }
  return reply;
}

Result<std::string> overUdp(int fd, const ExchangeTarget& target, std::string_view message) {
  if (auto sent = sendAll(fd, message, Clock::now() + target.timeout, target.server); !sent) {
    return std::move(sent).error();
  }
  // The socket is connected, so only datagrams from the server arrive; one with another ID is
  // a late answer to someone else's query, or forged, and the wait goes on.
  const auto deadline = Clock::now() + target.timeout;
  // Large enough for any UDP payload, so recv never cuts a datagram short. The deadline is set
  // before the loop, and datagrams with a foreign ID do not extend it.
  std::string buffer(65535, '\0');
  for (;;) {
    if (auto ready = waitFor(fd, POLLIN, deadline, "read from", target.server); !ready) {
      return std::move(ready).error();
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // On a connected UDP socket this is also where a refused port shows up, without waiting for
      // the timeout.
      return sysError("read from", target.server);
    }
    if (n >= 2 && readU16(buffer, 0) == readU16(message, 0)) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
  }
}

}  // namespace

Result<std::string> exchange(const ExchangeTarget& target, std::string_view message) {
  // The transports compare the first two bytes of message with the reply's, so they must exist.
  if (message.size() < 2) return Error("cannot send a message shorter than its ID");
  auto hostPort = splitHostPort(target.server);
  if (!hostPort) return std::move(hostPort).error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = target.tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hostPort->first.c_str(), hostPort->second.c_str(), &hints, &found);
  if (rc != 0) return Error("dial " + target.server + ": " + ::gai_strerror(rc));
  // Takes ownership before the next early return, so the list is freed on each path.
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  const addrinfo* ai = addresses.get();
  // SOCK_NONBLOCK is what lets connectWithin keep its limit, since a blocking connect would wait
  // as long as the system likes. SOCK_CLOEXEC keeps the descriptor out of programs the process
  // starts.
  Socket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (socket.fd() < 0) return sysError("dial", target.server);
  if (auto connected = connectWithin(socket.fd(), ai, target.timeout, target.server); !connected) {
    return std::move(connected).error();
  }
  return target.tcp ? overTcp(socket.fd(), target, message) : overUdp(socket.fd(), target, message);
}

}  // namespace zavrin::dns
