// The byte stream under the IMAP session: a bounded TCP connect, implicit TLS with SNI, the
// server's chain and name checked against the trust store before anything is sent, and a
// libetpan stream driver that enforces the low-speed rule and the literal and line bounds on
// what the server sends. One stream per connection; not shared between threads.
#pragma once

#include <libetpan/libetpan.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/result.h"

namespace zavrin::imap {

struct TransportBounds {
  std::chrono::seconds connectTimeout{60};
  std::chrono::seconds lowSpeedTime{300};
  std::size_t lowSpeedBytesPerSecond = 1024;
  std::size_t maxLiteralBytes = std::size_t{64} << 20;
};

// Why the stream stopped, when it was one of our bounds rather than the peer; empty otherwise.
// Owned by the stream's driver and valid while the stream lives.
struct StreamVerdict {
  std::string failure;
};

using MailstreamPtr = std::unique_ptr<mailstream, FreeWith<mailstream_close>>;

struct Transport {
  MailstreamPtr stream;
  std::shared_ptr<StreamVerdict> verdict;
};

// Connects to host:port over TCP and TLS and verifies the server's chain and name. Fails with a
// text naming the address and the reason (refused, timed out, handshake, certificate).
[[nodiscard]] Result<Transport> OpenTransport(const std::string& host, int port,
                                              const TransportBounds& bounds);

// A stream over `inner` (which it owns from then on, also on failure) with the bounds applied
// to everything read through it. OpenTransport uses it over TLS; the fuzz target over memory.
[[nodiscard]] Result<Transport> BoundedTransport(mailstream_low* inner,
                                                 const TransportBounds& bounds);

// Scans what the server sends for literals and lines longer than allowed. Feed it every
// received byte in order; it holds the state across reads.
//
// Outside a quoted string, "{N}" announces a literal: N above the limit is refused at its
// closing brace, and the announcement must end its line ("{N}" CR LF), after which N bytes of
// content follow unscanned. The parser would also take "{N}" followed by other text as a
// literal, starting at once; such an announcement is refused, so that this scan and the parser
// always agree on where a literal's content lies. Inside a quoted string ("...", with \" and
// \\ escaped) braces are text: a mail's subject may hold "{99999999}". A quoted string must end
// on its line, as the protocol asks; one that does not is refused, for the same agreement.
class ResponseBounds {
 public:
  explicit ResponseBounds(std::size_t maxBytes) : max_(maxBytes) {}
  // Nothing when `data` keeps within the bounds; else the failure text.
  std::string Feed(std::string_view data);

 private:
  enum class State { kText, kQuoted, kQuotedEscape, kOpen, kDigits, kClosed, kClosedCR };
  std::size_t max_;
  State state_ = State::kText;
  std::size_t lineBytes_ = 0;
  std::size_t literalSize_ = 0;
  std::size_t literalLeft_ = 0;
  bool sizeTooLarge_ = false;
};

}  // namespace zavrin::imap
