// Base64 (RFC 4648) in the two alphabets we meet: the standard one with "=" padding (TSIG
// secrets, the CA's PKCS#12 text) and the URL one (token claims, generated passwords). Decoding
// is strict. Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin {

namespace detail {

inline constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The six bits a character of the standard alphabet stands for, or -1 outside it.
inline int SixBits(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The same for the URL alphabet, where "-" and "_" stand in for "+" and "/".
inline int URLSixBits(char c) {
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return SixBits(c);
}

// `bytes` in `alphabet`, each group of three bytes as four characters; a last group of one or
// two bytes as two or three characters, followed by "==" or "=" when `pad`.
inline std::string EncodeBase64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t take = std::min<size_t>(3, bytes.size() - i);
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (take > 1) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (take > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    for (size_t c = 0; c <= take; ++c) out.push_back(alphabet[(v >> (18 - 6 * c)) & 0x3F]);
    if (pad) out.append(3 - take, '=');
  }
  return out;
}

// Appends the first `count` of the three bytes that a full group of four sextets in `quantum`
// holds (24 bits, the first byte highest).
inline void AppendGroup(std::string& out, unsigned quantum, int count = 3) {
  out.push_back(static_cast<char>(quantum >> 16));
  if (count > 1) out.push_back(static_cast<char>(quantum >> 8));
  if (count > 2) out.push_back(static_cast<char>(quantum));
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
      detail::AppendGroup(out, quantum);
      quantum = 0;
      held = 0;
    }
  }
  if (held == 0) return out;
  if (held + padding != 4) return illegal(text.size());
  detail::AppendGroup(out, quantum << (6 * padding), held - 1);
  return out;
}

// `bytes` in the URL alphabet with "=" padding (RFC 4648 section 5): "\xfb\xff" is "-_8=".
inline std::string EncodeURLBase64(std::string_view bytes) {
  return detail::EncodeBase64(bytes, detail::kURLAlphabet, true);
}

// `bytes` in the URL alphabet without padding, as JSON Web Tokens write their parts:
// "\xfb\xff" is "-_8".
inline std::string EncodeRawURLBase64(std::string_view bytes) {
  return detail::EncodeBase64(bytes, detail::kURLAlphabet, false);
}

// The bytes of unpadded URL-alphabet base64 ("-_8" is "\xfb\xff"). Any character outside
// that alphabet ("=", "+", "/", white space) and a length that leaves a single character over
// fail with "illegal base64 data at input byte N", N counting from 0. Bits below the last
// byte of a short group are ignored, as most decoders do. The error never shows the input.
inline Result<std::string> DecodeRawURLBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned quantum = 0;
  int held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = detail::URLSixBits(text[i]);
    if (v < 0) return Error("illegal base64 data at input byte " + std::to_string(i));
    quantum = (quantum << 6) | static_cast<unsigned>(v);
    if (++held == 4) {
      detail::AppendGroup(out, quantum);
      quantum = 0;
      held = 0;
    }
  }
  if (held == 1) return Error("illegal base64 data at input byte " + std::to_string(text.size()));
  if (held >= 2) {
    detail::AppendGroup(out, quantum << (6 * (4 - held)), held - 1);
  }
  return out;
}

}  // namespace zavrin
