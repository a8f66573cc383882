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
#include "imap/imap.h"

namespace zavrin::imap {

// Bounds on the whole answer to one command: every byte the server sends from one write of ours
// to the next (lines and literals of all its responses), its untagged responses, and the
// numbers its SEARCH responses carry. Data that keeps flowing never trips the stall rule, so
// these totals are what ends an endless answer.
struct ResponseTotals {
  std::size_t maxBytes = kMaxResponseBytes;
  std::size_t maxUntagged = kMaxUntaggedResponses;
  std::size_t maxSearchResults = kMaxSearchResults;
};

struct TransportBounds {
  std::chrono::seconds connectTimeout{60};
  std::chrono::seconds lowSpeedTime{300};
  std::size_t lowSpeedBytesPerSecond = 1024;
  std::size_t maxLiteralBytes = std::size_t{64} << 20;
  ResponseTotals totals;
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
// The scan must agree with the parser on where a literal's content lies, or a huge size could
// hide in what one of them takes for content. The parser reads a literal wherever it expects a
// string and takes loose forms ("{ 5 }", "{-5}", "{5}" followed by other text); this scan takes
// "{N}" outside a quoted string as an announcement and refuses every form the two might read
// differently:
// - N above the limit, at the closing brace (the parser sizes its buffer from it at once);
// - an announcement other than "{N}" CR LF, and one on any line but an untagged data response
//   ("* 1 FETCH ...", not "* OK ...", a tagged reply or "+ ..."), where the parser reads text;
// - a quoted string ("...", with \" and \\ escaped) that does not end on its line: the parser
//   would read on past the line break. Inside a quoted string braces are text: a mail's
//   subject may hold "{99999999}".
// After "{N}" CR LF, N bytes of content follow unscanned.
//
// It also keeps the totals of one command's answer (ResponseTotals): all bytes, a literal's
// announced size counted at its brace, the lines that start with "*", and the numbers of
// "* SEARCH" lines. NewCommand starts the count again.
class ResponseBounds {
 public:
  explicit ResponseBounds(std::size_t maxBytes, ResponseTotals totals = {})
      : max_(maxBytes), totals_(totals) {}
  // Nothing when `data` keeps within the bounds; else the failure text.
  std::string Feed(std::string_view data);
  // The client sends a command: what follows is the answer to it.
  void NewCommand() { responseBytes_ = untaggedCount_ = searchResults_ = 0; }

 private:
  enum class State { kText, kQuoted, kQuotedEscape, kOpen, kDigits, kClosed, kClosedCR };
  // How far the first two words of the line have been read ("*" and "FETCH", "3" and "OK").
  enum class Head { kLead, kFirst, kGap, kSecond, kDone };
  void trackHead(char c);
  bool literalMayFollow() const;

  std::size_t max_;
  ResponseTotals totals_;
  std::size_t responseBytes_ = 0;
  std::size_t untaggedCount_ = 0;
  std::size_t searchResults_ = 0;
  bool search_ = false;      // this line is "* SEARCH ..."
  bool afterBlank_ = false;  // the last byte of the line read was a blank
  State state_ = State::kText;
  std::size_t lineBytes_ = 0;
  std::size_t literalSize_ = 0;
  std::size_t literalLeft_ = 0;
  bool sizeTooLarge_ = false;
  bool oddAnnouncement_ = false;
  Head head_ = Head::kLead;
  std::string word_;
  bool untagged_ = false;
  bool status_ = false;
};

}  // namespace zavrin::imap
