/*
 * Runs each received byte through two small state machines held in the object. One follows quoted
 * strings and brace announcements, the other judges the first two words of a line. The second
 * tells whether a literal may stand where the first finds one. Announced content is skipped by
 * count and touches neither machine, so a read may end at any byte, even between CR and LF. The
 * first rule broken ends the scan with its text.
 */
#include "imap/bounds.h"

#include <algorithm>

#include "base/strings.h"

namespace zavrin::imap {

// A word is judged at the byte that ends it. In "* 1 FETCH (" the first blank sets untagged_, and
// the blank after "1" finds no status keyword and moves to kDone.
void ResponseBounds::trackHead(char c) {
  const bool blank = c == ' ' || c == '\t';
  switch (head_) {
    case Head::kLead:
      if (blank) return;
      head_ = Head::kFirst;
      word_.clear();
      [[fallthrough]];
    case Head::kFirst:
      if (!blank && c != '\r') {
        // Eight bytes are enough: the longest keyword, PREAUTH, has seven, so a longer word still
        // differs after the cut and word_ stays small.
        if (word_.size() < 8) word_ += c;
        return;
      }
      untagged_ = word_ == "*";
      if (untagged_) ++untaggedCount_;
      head_ = Head::kGap;
      return;
    case Head::kGap:
      if (blank) return;
      head_ = Head::kSecond;
      word_.clear();
      [[fallthrough]];
    case Head::kSecond:
      // An opening bracket, brace or quote also ends the word, so "* OK[" is still seen as a
      // status line.
      if (!blank && c != '\r' && c != '[' && c != '(' && c != '{' && c != '"') {
        if (word_.size() < 8) word_ += c;
        return;
      }
      status_ = false;
      for (const char* keyword : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
        status_ = status_ || EqualFold(word_, keyword);
      }
      search_ = untagged_ && EqualFold(word_, "SEARCH");
      head_ = Head::kDone;
      return;
    case Head::kDone:
      return;
  }
}

bool ResponseBounds::literalMayFollow() const {
  return untagged_ && head_ == Head::kDone && !status_;
}

std::string ResponseBounds::Feed(std::string_view data) {
  const auto tooLarge = [this] {
    return "the server sent a literal larger than " + std::to_string(max_) + " bytes";
  };
  const auto malformed = [] {
    return std::string("the server sent a literal announcement other than {N} at a line's end");
  };
  const auto misplaced = [] {
    return std::string("the server sent a literal outside an untagged data response");
  };
  const auto openQuote = [] {
    return std::string("the server sent a quoted string that does not end on its line");
  };
  const auto answerTooLarge = [this] {
    return "the server sent more than " + std::to_string(totals_.maxBytes) +
           " bytes in answer to one command";
  };
  // An empty read passes no byte, so LiteralAhead keeps its answer then.
  if (!data.empty()) announced_ = false;
  responseBytes_ += data.size();
  if (responseBytes_ > totals_.maxBytes) return answerTooLarge();
  for (size_t i = 0; i < data.size();) {
    if (literalLeft_ > 0) {
      const size_t take = std::min(literalLeft_, data.size() - i);
      literalLeft_ -= take;
      i += take;
      continue;
    }
    const char c = data[i++];
    if (state_ == State::kClosed && c != '\r') return malformed();
    if (state_ == State::kClosedCR) {
      if (c != '\n') return malformed();
      // The content follows; the response line goes on after it.
      literalLeft_ = literalSize_;
      announced_ = true;
      state_ = State::kText;
      // Only the line length restarts. The head flags stay, so a second literal in the same FETCH
      // response is still allowed.
      lineBytes_ = 0;
      continue;
    }
    // This must come before the line-end branch, which would reset the state and hide the open
    // quote.
    if ((c == '\r' || c == '\n') && (state_ == State::kQuoted || state_ == State::kQuotedEscape)) {
      // A quoted string never holds a line break: the protocol has literals for that.
      return openQuote();
    }
    if (c == '\n') {
      state_ = State::kText;
      lineBytes_ = 0;
      head_ = Head::kLead;
      untagged_ = status_ = search_ = afterBlank_ = false;
      continue;
    }
    if (++lineBytes_ > max_) {
      return "the server sent a line longer than " + std::to_string(max_) + " bytes";
    }
    switch (state_) {
      case State::kQuoted:
        if (c == '"') state_ = State::kText;
        if (c == '\\') state_ = State::kQuotedEscape;
        continue;
      case State::kQuotedEscape:
        state_ = State::kQuoted;
        continue;
      case State::kClosed:
        state_ = State::kClosedCR;  // c is the CR
        continue;
      default:
        break;
    }
    trackHead(c);
    // Tested after trackHead, which raises the count at the byte that ends the "*".
    if (untaggedCount_ > totals_.maxUntagged) {
      return "the server sent more than " + std::to_string(totals_.maxUntagged) +
             " untagged responses in answer to one command";
    }
    // A SEARCH result is a number after a blank; each becomes an entry of the result list.
    if (search_ && head_ == Head::kDone && afterBlank_ && c >= '0' && c <= '9' &&
        ++searchResults_ > totals_.maxSearchResults) {
      return "the server sent more than " + std::to_string(totals_.maxSearchResults) +
             " SEARCH results";
    }
    // Set after the test above, so there it still describes the previous byte: "12 7" counts at 1
    // and at 7, not at 2.
    afterBlank_ = c == ' ';
    const bool inBraces = state_ == State::kOpen || state_ == State::kDigits;
    if (c == '"') {
      state_ = State::kQuoted;
    } else if (c == '{') {
      state_ = State::kOpen;
      literalSize_ = 0;
      sizeTooLarge_ = false;
      oddAnnouncement_ = false;
    } else if (c >= '0' && c <= '9' && inBraces) {
      state_ = State::kDigits;
      // Stops growth before it can overflow. With max_ 1024 the threshold is 103: 103 may still
      // grow to at most 1039, which the brace refuses, while 104 and a further digit would give at
      // least 1040.
      if (literalSize_ > (max_ + 1) / 10 + 1)
        sizeTooLarge_ = true;
      else
        literalSize_ = literalSize_ * 10 + static_cast<size_t>(c - '0');
    } else if ((c == ' ' || c == '\t' || c == '-') && inBraces) {
      oddAnnouncement_ = true;  // "{ 5 }" and "{-5}" look like announcements but are none
    } else if (c == '}' && state_ == State::kDigits) {
      // The reader sizes its buffer from the announcement before it reads on.
      if (sizeTooLarge_ || literalSize_ > max_) return tooLarge();
      // The content is allocated whole at once: it must fit what is left of the answer's total.
      if (literalSize_ > totals_.maxBytes - responseBytes_) return answerTooLarge();
      if (oddAnnouncement_) return malformed();
      if (!literalMayFollow()) return misplaced();
      state_ = State::kClosed;
    } else {
      state_ = State::kText;
    }
  }
  return {};
}

}  // namespace zavrin::imap
