// Bounds on the JSON documents taken from outside (the CA's answers, a token's claims): one
// linear pre-scan, run on the text before any parser builds a tree from it, that refuses a
// document nesting deeper or holding more values than any real answer. Pure: thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zavrin {

namespace detail {
// Whether `c` ends a run of scalar bytes: a blank or a structural character.
constexpr bool EndsScalar(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}
}  // namespace detail

struct JSONBounds {
  size_t maxDepth;   // arrays and objects open inside one another
  size_t maxValues;  // values of any kind: scalars, arrays and objects (object keys not counted)
};

// The deepest answer the CA sends nests six levels (the transaction list, a transaction, its
// domains, a domain, its validations, one validation), and its untyped slots hold small
// objects of a level or two. 128 leaves twenty-fold room and stays far below what the
// recursive copy, rendering and writing of a parsed value take on the stack.
inline constexpr size_t kMaxJSONDepth = 128;

// The largest answer is the organisation list of an administrator: one record of 34 members
// per domain, about 50 values with the small arrays and objects of its untyped slots, so an
// account with 5,000 domains sends some 250,000 values; 300 transactions of 40 members and a
// few domains each are some 20,000. A million leaves fourfold room over the first, and its
// parsed tree (at most about 160 bytes a value, for members holding empty objects) stays
// within 160 MB beside the 64 MiB answer.
inline constexpr size_t kMaxJSONValues = 1'000'000;

inline constexpr JSONBounds kAnswerBounds{kMaxJSONDepth, kMaxJSONValues};

// Fails with "JSON nests deeper than N" or "JSON holds more than N values" once `text` goes
// past `bounds`; anything else, malformed text included, passes for the parser to judge. One
// pass over the bytes with no recursion: strings are skipped whole (a backslash escapes the
// byte after it; the scan looks for quotes with memchr, so long texts cost little), and a run of other bytes between the structural characters counts as one
// scalar. For valid JSON the counts are exact; an invalid document is counted up to its first
// fault as the parser reads it, so what passes the scan never builds a larger tree.
[[nodiscard]] inline Result<void> CheckJSONBounds(std::string_view text,
                                                  const JSONBounds& bounds = kAnswerBounds) {
  std::vector<char> open;  // the open containers, innermost last; true for an object
  open.reserve(bounds.maxDepth < 64 ? bounds.maxDepth : 64);
  bool keyNext = false;  // inside an object, after "{" or ",": the next string is a key
  size_t values = 0;
  auto tooMany = [&] { return ++values > bounds.maxValues; };
  auto valuesError = [&] {
    return Error("JSON holds more than " + std::to_string(bounds.maxValues) + " values");
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case ',':
        keyNext = !open.empty() && open.back();
        ++i;
        break;
      case ':':
        keyNext = false;
        ++i;
        break;
      case '[':
      case '{':
        if (tooMany()) return valuesError();
        if (open.size() >= bounds.maxDepth) {
          return Error("JSON nests deeper than " + std::to_string(bounds.maxDepth));
        }
        open.push_back(c == '{');
        keyNext = c == '{';
        ++i;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        keyNext = false;
        ++i;
        break;
      case '"': {
        if (!keyNext && tooMany()) return valuesError();
        keyNext = false;
        // The closing quote is the first one not escaped: one with an even number of
        // backslashes (none included) right before it, counted from the opening quote on.
        size_t j = i + 1;
        for (;;) {
          const void* quote = j < n ? std::memchr(text.data() + j, '"', n - j) : nullptr;
          if (quote == nullptr) return Ok{};  // unterminated: the parser's to refuse
          const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
          size_t backslashes = 0;
          while (q - backslashes > i + 1 && text[q - backslashes - 1] == '\\') ++backslashes;
          j = q + 1;
          if (backslashes % 2 == 0) break;
        }
        i = j;
        break;
      }
      default:
        // A number, true, false, null, or bytes the parser will refuse: one scalar up to the
        // next structural character or blank.
        if (tooMany()) return valuesError();
        keyNext = false;
        while (i < n && !detail::EndsScalar(text[i])) ++i;
        break;
    }
  }
  return Ok{};
}

}  // namespace zavrin
