// Loopback helpers for tests that need a port. Thread-safe.
#pragma once

namespace zavrin::testsupport {

// A TCP port on 127.0.0.1 on which nothing listens, below the range the kernel hands out to
// port-0 binds (checked free by a bind, then released).
int ClosedPort();

// A port on 127.0.0.1 free for TCP and UDP when asked, for a server that binds it itself a
// moment later (named); below the ephemeral range, so no port-0 bind or client socket takes it
// meanwhile, and apart from ClosedPort's ports. 0 when none is free.
int ServerPort();

// A TCP socket listening on 127.0.0.1 on a free port; fd is -1 when it could not be set up.
// The caller closes fd.
struct Listener {
  int fd = -1;
  int port = 0;
};
Listener ListenLoopback(int backlog);

}  // namespace zavrin::testsupport
