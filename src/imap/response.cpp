#include "imap/response.h"

#include <charconv>

#include "base/strings.h"

namespace zavrin::imap {

namespace {

// One pass over a response, left to right. Every step either consumes what it reads and
// returns true, or returns false and leaves the reply unreadable. Nesting is counted, never
// recursed into, so a deep list costs no stack.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c || at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  // The line break that ends the response ("\r\n", or a lone "\n").
  bool lineEnd() const {
    const std::string_view rest = text_.substr(at_);
    return rest == "\r\n" || rest == "\n";
  }
  // The rest of the line, without its line break.
  std::string_view restOfLine() {
    std::string_view rest = text_.substr(at_);
    at_ = text_.size();
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    return rest;
  }

  // Atom characters: anything printable but the protocol's specials. Square brackets belong to
  // atoms here ("BODY[]" is read by attributeName).
  static bool atomChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '(' && c != ')' && c != '{' && c != '"';
  }
  bool atom(std::string_view& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && atomChar(text_[at_]) && text_[at_] != ']' &&
           text_[at_] != '[') {
      ++at_;
    }
    out = text_.substr(start, at_ - start);
    return !out.empty();
  }
  template <typename Number>
  bool number(Number& out) {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == start) return false;
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, out);
    return ec == std::errc() && end == text_.data() + at_;
  }
  // "..." with \" and \\ escaped.
  bool quoted(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      if (at_ >= text_.size()) return false;
      char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') return false;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        c = text_[at_++];
      }
      if (out != nullptr) *out += c;
    }
  }
  // "{N}" CR LF and N bytes of content.
  bool literal(std::string* out) {
    if (!take('{')) return false;
    std::size_t size = 0;
    if (!number(size) || !take('}') || !take('\r') || !take('\n')) return false;
    if (size > text_.size() - at_) return false;
    if (out != nullptr) out->assign(text_.substr(at_, size));
    at_ += size;
    return true;
  }
  // A string, or NIL (nothing stored).
  bool nstring(std::string* out) {
    if (peek() == '"') return quoted(out);
    if (peek() == '{') return literal(out);
    std::string_view word;
    return atom(word) && EqualFold(word, "NIL");
  }
  // One value of any form: a number, atom, string, literal or a list of values.
  bool skipValue() {
    std::size_t depth = 0;
    do {
      const char c = peek();
      if (c == '(') {
        ++at_;
        ++depth;
      } else if (c == ')' && depth > 0) {
        ++at_;
        --depth;
      } else if (c == ' ' && depth > 0) {
        ++at_;
      } else if (c == '"') {
        if (!quoted(nullptr)) return false;
      } else if (c == '{') {
        if (!literal(nullptr)) return false;
      } else if (atomChar(c)) {
        while (at_ < text_.size() && atomChar(text_[at_])) ++at_;
      } else {
        return false;
      }
    } while (depth > 0);
    return true;
  }
  // A FETCH attribute's name: an atom with an optional section ("BODY[HEADER.FIELDS (DATE)]",
  // strings inside it read as strings) and partial range ("<0>").
  bool attributeName(std::string& out) {
    const std::size_t start = at_;
    std::string_view word;
    if (!atom(word)) return false;
    if (peek() == '[') {
      ++at_;
      while (peek() != ']') {
        if (peek() == '"') {
          if (!quoted(nullptr)) return false;
        } else if (at_ >= text_.size() || peek() == '\r' || peek() == '\n' || peek() == '{') {
          return false;
        } else {
          ++at_;
        }
      }
      ++at_;
      if (take('<')) {
        uint64_t origin = 0;
        if (!number(origin) || !take('>')) return false;
      }
    }
    out = std::string(text_.substr(start, at_ - start));
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

Error unreadable() { return Error("unreadable reply from the server"); }

// A status's text after the status word: an optional "[CODE ...]" and the human-readable rest.
std::string statusText(Cursor& in) {
  if (!in.take(' ')) {
    in.restOfLine();
    return {};
  }
  std::string_view text = in.restOfLine();
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
    if (text.starts_with(' ')) text.remove_prefix(1);
  }
  return std::string(text);
}

bool readFetch(Cursor& in, FetchData& data) {
  if (!in.take('(')) return false;
  if (in.take(')')) return true;
  for (;;) {
    std::string name;
    if (!in.attributeName(name) || !in.take(' ')) return false;
    const std::string key = AsciiUpper(name);
    bool ok = false;
    if (key == "UID") {
      uint32_t uid = 0;
      ok = in.number(uid);
      data.uid = uid;
    } else if (key == "RFC822.SIZE") {
      uint64_t size = 0;
      ok = in.number(size);
      data.size = size;
    } else if (key == "ENVELOPE") {
      // The date comes first; the rest of the envelope (subject, addresses...) is read over as
      // the list's remainder.
      std::string date;
      ok = in.take('(') && in.nstring(&date);
      data.envelopeDate = std::move(date);
      while (ok && in.take(' ')) ok = in.skipValue();
      ok = ok && in.take(')');
    } else if (key.starts_with("BODY[")) {
      std::string body;
      ok = in.nstring(&body);
      data.body = std::move(body);
    } else {
      ok = in.skipValue();
    }
    if (!ok) return false;
    if (in.take(')')) return true;
    if (!in.take(' ')) return false;
  }
}

}  // namespace

Result<Reply> ParseReply(std::string_view response) {
  Cursor in(response);
  Reply reply;
  if (in.take('+')) {
    reply.kind = Reply::Kind::kContinuation;
    in.restOfLine();
    return reply;
  }
  std::string_view word;
  if (in.take('*')) {
    if (!in.take(' ')) return unreadable();
    reply.kind = Reply::Kind::kUntagged;
    uint32_t number = 0;
    if (in.peek() >= '0' && in.peek() <= '9') {
      // "* 3 EXISTS", "* 1 FETCH (...)"
      if (!in.number(number) || !in.take(' ') || !in.atom(word)) return unreadable();
      if (AsciiUpper(word) != "FETCH") {
        in.restOfLine();
        return reply;
      }
      FetchData data;
      if (!in.take(' ') || !readFetch(in, data) || !in.lineEnd()) return unreadable();
      reply.fetch = std::move(data);
      return reply;
    }
    if (!in.atom(word)) return unreadable();
    const std::string key = AsciiUpper(word);
    if (key == "SEARCH") {
      reply.search = true;
      while (in.take(' ')) {
        if (in.lineEnd()) break;  // a blank before the line's end
        uint32_t n = 0;
        if (!in.number(n)) return unreadable();
        reply.numbers.push_back(n);
      }
      if (!in.lineEnd()) return unreadable();
      return reply;
    }
    if (key == "OK" || key == "NO" || key == "BAD" || key == "BYE" || key == "PREAUTH") {
      reply.status = key;
      reply.text = statusText(in);
      return reply;
    }
    in.restOfLine();  // CAPABILITY, FLAGS, LIST ...: nothing the session uses
    return reply;
  }
  reply.kind = Reply::Kind::kTagged;
  if (!in.atom(word) || !in.take(' ')) return unreadable();
  reply.tag = std::string(word);
  std::string_view status;
  if (!in.atom(status)) return unreadable();
  reply.status = AsciiUpper(status);
  if (reply.status != "OK" && reply.status != "NO" && reply.status != "BAD") return unreadable();
  reply.text = statusText(in);
  return reply;
}

}  // namespace zavrin::imap
