// The reader and writer of one IMAP connection: every byte the server sends passes the one
// bounded scan (ResponseBounds), which also frames it into whole responses; every read and
// write waits within the low-speed rule. Not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "imap/bounds.h"
#include "imap/stream.h"

namespace zavrin::imap {

class Wire {
 public:
  // Called with every chunk received and every command sent, in order (the protocol trace).
  using Observer = std::function<void(std::string_view data, bool sent)>;

  explicit Wire(Transport transport, Observer observer = {});

  // Sends `command` (a whole command line): the answer to it is counted from here. Fails with
  // "connection lost" when the stream fails or the write does not finish within the low-speed
  // time.
  [[nodiscard]] Result<void> Send(std::string_view command);
  // The next whole response: its line, each literal's content after its "{N}" CR LF, and the
  // rest of the line after it, up to the final line feed. Fails with the bound that stopped it
  // ("the server sent ...", "connection stalled: ...") or "connection lost" at the end of the
  // stream.
  [[nodiscard]] Result<std::string> ReadResponse();

 private:
  // Reads more into buffer_; an error when nothing more can come.
  Result<void> fill();

  Transport transport_;
  Observer observer_;
  ResponseBounds bounds_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::string failure_;  // once a bound has stopped the stream, every later read fails alike
  // The low-speed span: since when, and how many bytes arrived in it. Each command starts it
  // again, so the pauses between polling cycles never count as a stall.
  Stream::Clock::time_point spanStart_ = Stream::Clock::now();
  std::size_t spanBytes_ = 0;
};

}  // namespace zavrin::imap
