// Small text helpers shared by every module. Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace zavrin {

namespace detail {

// The length of the white-space character that `s` starts with (ASCII white space and the
// Unicode White_Space characters in UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000), or 0.
inline size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) &&
      b(2) >= 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The length of the white-space character that `s` ends with, or 0.
inline size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace detail

// `s` without leading and trailing white space, ASCII and Unicode alike.
inline std::string_view TrimSpace(std::string_view s) {
  while (size_t n = detail::LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = detail::TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// `c` in lower case if it is an ASCII capital letter, else `c` unchanged. Bytes above 0x7F
// stay as they are whatever the locale, so UTF-8 text is never altered: 'Q' -> 'q', 0xC9 -> 0xC9.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `c` in upper case if it is an ASCII small letter, else `c` unchanged.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// `s` with its ASCII letters in lower case ("Content-Type\xC3\x89" -> "content-type\xC3\x89").
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// `s` with its ASCII letters in upper case ("hmac-sha256." -> "HMAC-SHA256.").
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Whether `a` and `b` are equal without regard to ASCII letter case ("Set-Cookie" and
// "set-cookie" are; "K" and U+212A KELVIN SIGN are not).
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// `s` with every occurrence of `from` (not empty) replaced by `to`, left to right.
inline std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0;;) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
}

}  // namespace zavrin
