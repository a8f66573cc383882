// Inputs that describe a large text, so that small corpus files reach the sizes and depths a
// hostile server sends (JSON answers, the login page). Every line "repeat N" (N up to 2,000,000)
// repeats the text up to the next such line N times, with "{i}" in it replaced by the
// repetition's number; text before the first such line is taken once, and an input without one
// is taken as it stands. The line feed that ends a repeated text is not part of it. For example
//   [
//   repeat 1000001
//   {},
//   repeat 1
//   {}]
// is a JSON array of 1,000,002 empty objects.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace zavrin::fuzz {

// Enough for every bound of base/json_bounds.h to be reached (a million values take 2 to 3 MB),
// small enough that one input stays within the fuzzers' allocation limit.
inline constexpr size_t kMaxDescribedBytes = size_t{4} << 20;

// The count of a "repeat N" line, or -1 when `line` is not one.
inline long RepeatCount(std::string_view line) {
  constexpr std::string_view kRepeat = "repeat ";
  if (line.substr(0, kRepeat.size()) != kRepeat) return -1;
  line.remove_prefix(kRepeat.size());
  long n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end != line.data() + line.size() || n < 0 || n > 2000000) return -1;
  return n;
}

// The text `input` describes, cut at `cap` bytes.
inline std::string ExpandRepeats(std::string_view input, size_t cap) {
  const bool described = RepeatCount(input.substr(0, input.find('\n'))) >= 0 ||
                         input.find("\nrepeat ") != std::string_view::npos;
  if (!described) return std::string(input.substr(0, cap));
  std::string text;
  long count = 1;
  std::string unit;
  auto flush = [&] {
    if (!unit.empty() && unit.back() == '\n') unit.pop_back();
    for (long i = 0; i < count && text.size() < cap && !unit.empty(); ++i) {
      for (size_t at = 0; at < unit.size() && text.size() < cap;) {
        const size_t mark = unit.find("{i}", at);
        text.append(unit, at, mark == std::string::npos ? std::string::npos : mark - at);
        if (mark == std::string::npos) break;
        text += std::to_string(i);
        at = mark + 3;
      }
    }
    if (text.size() > cap) text.resize(cap);
    unit.clear();
  };
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    const long n = RepeatCount(line);
    if (n >= 0) {
      flush();
      count = n;
    } else {
      unit.append(line);
      if (nl != std::string_view::npos) unit += '\n';
    }
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  flush();
  return text;
}

}  // namespace zavrin::fuzz
