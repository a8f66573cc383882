// The one scan of everything an IMAP server sends: it frames the answer (where each line ends
// and where a literal's content lies) and bounds it (lines, literals, totals per command).
// The reader asks this scan where literals are, so no second reading of the bytes can disagree
// with it. One scan per connection; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// Scans what the server sends for literals and lines longer than allowed. Feed it every
// received byte in order; it holds the state across reads.
//
// "{N}" outside a quoted string announces a literal: N bytes of content follow the line break
// and are not scanned, and the response line goes on after them. Refused, so that every
// announcement has the one form the protocol allows and sits where a literal may stand:
// - N above the limit, at the closing brace (the reader sizes its buffer from it at once);
// - an announcement other than "{N}" CR LF ("{ 5 }", "{-5}", "{5}" followed by other text),
//   and one on any line but an untagged data response ("* 1 FETCH ...", not "* OK ...", a
//   tagged reply or "+ ...");
// - a quoted string ("...", with \" and \\ escaped) that does not end on its line. Inside a
//   quoted string braces are text: a mail's subject may hold "{99999999}".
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
  // The size of the literal whose content starts right after the bytes fed so far, when the
  // last byte fed ended its announcement ("{5}" CR LF); nothing otherwise.
  std::optional<std::size_t> LiteralAhead() const {
    if (!announced_) return std::nullopt;
    return literalSize_;
  }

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
  bool announced_ = false;   // the last byte fed ended a literal's announcement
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
