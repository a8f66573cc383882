// Fuzzes the quoting of log values (any text from the network or the user can reach a log line).
// Invariants: a text left unquoted is non-empty valid UTF-8 without space, "=", quote or control
// bytes; a quoted text is valid UTF-8 in double quotes whose ASCII part is printable, whose
// escapes are all well-formed, and which unescapes back to exactly the input bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzzer.h"
#include "log/log.h"

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < need) return false;
    for (size_t k = 1; k <= need; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoter writes lower-case hex only
}

// Undoes the log quoting; fails the check on anything the quoter must not produce.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  std::string out;
  for (size_t i = 1; i + 1 < q.size();) {
    const auto c = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '"');
    if (c != '\\') {
      out += q[i++];
      continue;
    }
    FUZZ_CHECK(i + 2 < q.size());
    const char e = q[i + 1];
    i += 2;
    int digits = 0;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: FUZZ_CHECK(!"unknown escape");
    }
    FUZZ_CHECK(i + digits < q.size());
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = hexDigit(q[i + k]);
      FUZZ_CHECK(d >= 0);
      v = v << 4 | static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      FUZZ_CHECK(v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF));
      appendUtf8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = zavrin::fuzz::AsText(data, size);
  zavrin::fuzz::NoThrow("QuoteIfNeeded", [&] {
    const std::string out = zavrin::log::QuoteIfNeeded(in);
    FUZZ_CHECK(validUtf8(out));
    if (out == in) {  // a quoted form is always longer than its input
      FUZZ_CHECK(!in.empty());
      for (unsigned char c : in) FUZZ_CHECK(c > 0x20 && c != '=' && c != '"' && c != 0x7F);
      return;
    }
    FUZZ_CHECK(unquote(out) == in);
  });
  return 0;
}
