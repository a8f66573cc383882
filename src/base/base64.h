// Strict standard base64 decoding, shared by every module that reads base64 from outside.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin {

namespace detail {

// The six bits a character of the standard alphabet stands for, or -1 outside it.
inline int SixBits(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace detail

// Standard base64 with "=" padding ("QUI=" is "AB"). Carriage returns and line feeds are
// skipped anywhere; any other character outside the alphabet, a missing "=" and anything but
// line breaks after the padding fail with "illegal base64 data at input byte N", N counting
// from 0 in `text` as given. The error never shows the input, which may be a secret.
inline Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quantum = 0;
  int held = 0;     // sextets in `quantum`
  int padding = 0;  // "=" seen so far
  auto illegal = [](size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets: "xx==" or "xxx=".
      if (held < 2 || held + padding >= 4) return illegal(i);
      ++padding;
      continue;
    }
    const int v = detail::SixBits(c);
    if (v < 0 || padding > 0) return illegal(i);
    quantum = (quantum << 6) | static_cast<unsigned>(v);
    if (++held == 4) {
      out.push_back(static_cast<char>(quantum >> 16));
      out.push_back(static_cast<char>(quantum >> 8));
      out.push_back(static_cast<char>(quantum));
      quantum = 0;
      held = 0;
    }
  }
  if (held == 0) return out;
  if (held + padding != 4) return illegal(text.size());
  quantum <<= 6 * padding;
  out.push_back(static_cast<char>(quantum >> 16));
  if (held == 3) out.push_back(static_cast<char>(quantum >> 8));
  return out;
}

}  // namespace zavrin
