// The byte stream under the IMAP session (TLS to the server, or memory in tests) and the bounds
// that the session's reader applies to it. One stream per connection; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "imap/bounds.h"

namespace zavrin::imap {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Stream() = default;
  // Reads at most `size` bytes into `buffer`, waiting at most until `deadline`: the number read,
  // 0 when the peer has ended the stream, -1 on a failure or when the deadline passed first.
  virtual ssize_t Read(char* buffer, std::size_t size, Clock::time_point deadline) = 0;
  // Writes all of `data` by `deadline`; false on a failure or when the deadline passed first.
  virtual bool Write(std::string_view data, Clock::time_point deadline) = 0;
};

struct TransportBounds {
  std::chrono::seconds connectTimeout{60};
  // A connection that delivers less than lowSpeedBytesPerSecond for lowSpeedTime in a row fails.
  std::chrono::seconds lowSpeedTime{300};
  std::size_t lowSpeedBytesPerSecond = 1024;
  std::size_t maxLiteralBytes = std::size_t{64} << 20;
  ResponseTotals totals;
};

// A connected stream with the bounds its reader applies.
struct Transport {
  std::unique_ptr<Stream> stream;
  TransportBounds bounds;
};

}  // namespace zavrin::imap
