// Loopback helpers for tests that need a port. Thread-safe.
#pragma once

namespace zavrin::testsupport {

// A TCP port on 127.0.0.1 on which nothing listens, below the range the kernel hands out to
// port-0 binds (checked free by a bind, then released).
int ClosedPort();

// A TCP socket listening on 127.0.0.1 on a free port; fd is -1 when it could not be set up.
// The caller closes fd.
struct Listener {
  int fd = -1;
  int port = 0;
};
Listener ListenLoopback(int backlog);

}  // namespace zavrin::testsupport
