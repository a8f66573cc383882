// Writing a whole buffer to a file descriptor. A plain function; thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin {

// Writes every byte of `bytes` to `fd`, resuming after a signal and after a short write (a
// pipe or a terminal may take part of a buffer). A failing write ends it with
// "write NAME: REASON", REASON the system's text for the error ("write /dev/stdout: Broken
// pipe"); what was written before stays written. A descriptor opened non-blocking that is full
// fails with EAGAIN: callers that need to wait poll themselves.
[[nodiscard]] inline Result<void> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write(2) takes no byte of a non-empty buffer only on an error; a 0 is reported as one.
      const int err = n < 0 ? errno : EIO;
      return Error("write " + std::string(name) + ": " + std::strerror(err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

}  // namespace zavrin
