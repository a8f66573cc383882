#include "imap/wire.h"

#include <algorithm>

#include "log/log.h"

namespace zavrin::imap {

namespace {

using Clock = Stream::Clock;

// The most read from the stream at once.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Wire::Wire(Transport transport, Observer observer)
    : transport_(std::move(transport)),
      observer_(std::move(observer)),
      bounds_(transport_.bounds.maxLiteralBytes, transport_.bounds.totals) {}

Result<void> Wire::Send(std::string_view command) {
  // Sent even after a bound has stopped the reading (the LOGOUT on the way out). A command
  // starts a new wait for the server: the time the reader spent between commands (its pauses)
  // is not the server's.
  spanStart_ = Clock::now();
  spanBytes_ = 0;
  bounds_.NewCommand();
  if (observer_) observer_(command, true);
  if (!transport_.stream->Write(command, spanStart_ + transport_.bounds.lowSpeedTime)) {
    return Error("connection lost");
  }
  return Ok{};
}

Result<void> Wire::fill() {
  if (!failure_.empty()) return Error(failure_);
  const TransportBounds& b = transport_.bounds;
  // A span is slow once it has lasted lowSpeedTime with fewer bytes than the rate asks for.
  const auto slow = [&](Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - spanStart_).count();
    return elapsed >= static_cast<double>(b.lowSpeedTime.count()) &&
           static_cast<double>(spanBytes_) <
               elapsed * static_cast<double>(b.lowSpeedBytesPerSecond);
  };
  const auto stalled = [&] {
    failure_ = "connection stalled: less than " + std::to_string(b.lowSpeedBytesPerSecond) +
               " bytes per second for " + log::Value(b.lowSpeedTime).text();
    return Error(failure_);
  };
  buffer_.erase(0, at_);
  at_ = 0;
  const std::size_t had = buffer_.size();
  buffer_.resize(had + kChunk);
  // The read waits at most until the span would count as slow.
  const auto spanEnd = spanStart_ + b.lowSpeedTime;
  const ssize_t n = transport_.stream->Read(buffer_.data() + had, kChunk, spanEnd);
  const auto after = Clock::now();
  if (n <= 0) {
    buffer_.resize(had);
    if (n < 0 && after >= spanEnd) return stalled();
    return Error("connection lost");
  }
  buffer_.resize(had + static_cast<std::size_t>(n));
  spanBytes_ += static_cast<std::size_t>(n);
  const double elapsed = std::chrono::duration<double>(after - spanStart_).count();
  if (static_cast<double>(spanBytes_) >= elapsed * static_cast<double>(b.lowSpeedBytesPerSecond)) {
    spanStart_ = after;  // fast enough so far: a new span starts
    spanBytes_ = 0;
  } else if (slow(after)) {
    return stalled();
  }
  if (observer_) observer_(std::string_view(buffer_).substr(had), false);
  return Ok{};
}

Result<std::string> Wire::ReadResponse() {
  std::string response;
  // Takes `size` bytes of the buffer into the response, through the scan.
  const auto take = [&](std::size_t size) -> Result<void> {
    const std::string_view piece = std::string_view(buffer_).substr(at_, size);
    if (std::string failure = bounds_.Feed(piece); !failure.empty()) {
      failure_ = std::move(failure);
      return Error(failure_);
    }
    response.append(piece);
    at_ += size;
    return Ok{};
  };
  for (;;) {
    // The line, up to its line feed.
    for (;;) {
      if (at_ == buffer_.size()) {
        if (Result<void> more = fill(); !more) return std::move(more).error();
      }
      const std::size_t end = buffer_.find('\n', at_);
      const bool whole = end != std::string::npos;
      if (Result<void> taken = take((whole ? end + 1 : buffer_.size()) - at_); !taken) {
        return std::move(taken).error();
      }
      if (whole) break;
    }
    // A literal's content follows when the scan says the line ended in its announcement; its
    // size has passed the scan's bounds (the literal limit and what is left of the answer's).
    const std::optional<std::size_t> literal = bounds_.LiteralAhead();
    if (!literal) return response;
    response.reserve(response.size() + *literal);
    for (std::size_t left = *literal; left > 0;) {
      if (at_ == buffer_.size()) {
        if (Result<void> more = fill(); !more) return std::move(more).error();
      }
      const std::size_t size = std::min(left, buffer_.size() - at_);
      if (Result<void> taken = take(size); !taken) return std::move(taken).error();
      left -= size;
    }
  }
}

}  // namespace zavrin::imap
