// Loopback helpers for tests that need a port. Thread-safe.
#pragma once

namespace zavrin::testsupport {

// A TCP port on 127.0.0.1 on which nothing listens: bound, read and closed again.
int ClosedPort();

}  // namespace zavrin::testsupport
