#include "support/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace zavrin::testsupport {

namespace {

// The lowest port of the range the kernel hands out by itself (a bind to port 0, a client's
// local port); 32768 when the range cannot be read.
int ephemeralLow() {
  int low = 0, high = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  return low > 2048 ? low : 32768;
}

bool bindsOnLoopback(int port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ClosedPort takes its ports below this one, ServerPort from here to the ephemeral range, so
// that a port handed to a server that has not yet bound it is never a test's "closed" port.
constexpr int kServerPortsLow = 20000;

}  // namespace

// Taken below the ephemeral range for the reason ClosedPort gives, and free for UDP as well as
// TCP, since DNS servers take both.
int ServerPort() {
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const int low = kServerPortsLow, high = ephemeralLow() - 1;
  for (int attempt = 0; attempt < 200 && high > low; ++attempt) {
    const int port = std::uniform_int_distribution<int>(low, high)(random);
    if (bindsOnLoopback(port) && bindsOnLoopback(port, SOCK_DGRAM)) return port;
  }
  return 0;
}

// Taken below the ephemeral range: a port from inside it could be handed, a moment later, to a
// server another test binds to port 0, and a test that connects to the "closed" port would then
// reach that server (and count as one of its connections).
int ClosedPort() {
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const int low = 10000, high = std::min(kServerPortsLow, ephemeralLow()) - 1;
  for (int attempt = 0; attempt < 200 && high > low; ++attempt) {
    const int port = std::uniform_int_distribution<int>(low, high)(random);
    if (bindsOnLoopback(port)) return port;
  }
  // No free port below the range: one the kernel picks.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Listener ListenLoopback(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return {};
  }
  return {fd, ntohs(a.sin_port)};
}

}  // namespace zavrin::testsupport
