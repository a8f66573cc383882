// The quoting rule of the log line. A value is written as it stands unless it is empty or holds
// a space, "=", a double quote, a control character (below U+0020, or U+007F), bytes that are
// not valid UTF-8, U+FFFD or a code point that does not print (isPrintable). Then it is written
// in double quotes: \" and \\ for the quote and the backslash; \a \b \f \n \r \t \v for those
// controls; \xNN (lower-case hex) for any other ASCII control and for each byte that is not part
// of valid UTF-8; \uNNNN, or \UNNNNNNNN above U+FFFF, for other code points that do not print;
// everything else as it stands. Example: "a b", a tab, the byte 0xFF and U+200B are written
// "a b\t\xff\u200b", and "é" stays "é" (unquoted when alone).
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.h"
#include "log/quote.h"

namespace zavrin::log {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Printable: the code point's general category is a letter, mark, number, punctuation or symbol
// (L, M, N, P, S). Separators (U+00A0 no-break space, U+2028), controls, format characters
// (U+200B), private use, surrogates and unassigned code points are not. The categories are
// utf8proc's (Unicode 15 in its 2.8 release). Callers handle ASCII themselves.
bool isPrintable(char32_t r) {
  const utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

struct Decoded {
  char32_t rune;  // kInvalid for a byte that starts no valid sequence
  size_t size;
};

// Decodes one UTF-8 sequence with utf8proc, which follows RFC 3629: overlong forms, surrogates
// and code points above U+10FFFF are invalid. Each byte of an invalid sequence counts on its
// own, so "\xe2\x82z" is two invalid bytes and then "z".
Decoded decodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t r = -1;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size() - i, 4)), &r);
  if (n <= 0 || r < 0) return {kInvalid, 1};
  return {static_cast<char32_t>(r), static_cast<size_t>(n)};
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Decoded d = decodeRune(s, i);
    // A well-formed U+FFFD is quoted too, as the replacement for bytes that were not text.
    if (d.rune == kInvalid || d.rune == 0xFFFD || !isPrintable(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Appends `s` with every character that is not printable escaped as the quoted form writes it;
// `keepLineFeeds` leaves line feeds as they stand (and writes CR LF as a line feed),
// `escapeQuotes` puts a backslash before a double quote and a backslash.
void appendEscaped(std::string& out, std::string_view s, bool keepLineFeeds, bool escapeQuotes) {
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeRune(s, i);
    const char32_t r = d.rune;
    if (r == kInvalid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (escapeQuotes && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if ((r >= 0x20 && r < 0x7F) || (r == '\n' && keepLineFeeds)) {
      out += static_cast<char>(r);
    } else if (r == '\r' && keepLineFeeds && s.substr(i, 2) == "\r\n") {
      // A CR LF line end is written as a line feed; a lone CR (which moves the terminal's
      // cursor back over the line) is escaped.
    } else if (r >= 0x80 && isPrintable(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
}

}  // namespace

std::string QuoteIfNeeded(std::string_view s) {
  if (!needsQuoting(s)) return std::string(s);
  return Quote(s);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, false, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, true, false);
  return out;
}

}  // namespace zavrin::log
