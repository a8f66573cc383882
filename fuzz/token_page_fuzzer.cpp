// Fuzzes the search for the anti-forgery token in the CA's login page (HTML from the network).
//
// So that small corpus files reach the depths and sizes a hostile server sends, an input may
// describe its page: every line "repeat N" (N up to 1,000,000) repeats the text up to the next
// such line N times, with "{i}" in it replaced by the repetition's number. Text before the
// first such line is taken as it stands, and so is every input without one. The page is cut
// just past the size limit, so that the limit itself is reached too. For example
//   repeat 100000
//   <table><tr><td>
// is 100,000 nested table cells.
#include <charconv>
#include <string>
#include <string_view>

#include "client/session.h"
#include "fuzz/fuzzer.h"

namespace {

constexpr std::string_view kRepeat = "repeat ";

// The count of a "repeat N" line, or -1 when `line` is not one.
long repeatCount(std::string_view line) {
  if (line.substr(0, kRepeat.size()) != kRepeat) return -1;
  line.remove_prefix(kRepeat.size());
  long n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end != line.data() + line.size() || n < 0 || n > 1000000) return -1;
  return n;
}

std::string expand(std::string_view input, size_t cap) {
  const bool described = repeatCount(input.substr(0, input.find('\n'))) >= 0 ||
                         input.find("\nrepeat ") != std::string_view::npos;
  if (!described) return std::string(input.substr(0, cap));
  std::string page;
  long count = 1;
  std::string unit;
  auto flush = [&] {
    if (!unit.empty() && unit.back() == '\n') unit.pop_back();
    for (long i = 0; i < count && page.size() <= cap; ++i) {
      for (size_t at = 0; at < unit.size() && page.size() <= cap;) {
        const size_t mark = unit.find("{i}", at);
        page.append(unit, at, mark == std::string::npos ? std::string::npos : mark - at);
        if (mark == std::string::npos) break;
        page += std::to_string(i);
        at = mark + 3;
      }
    }
    if (page.size() > cap) page.resize(cap);
    unit.clear();
  };
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    const long n = repeatCount(line);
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
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("findVerificationToken", [&] {
    const zavrin::client::PageLimits limits;
    const std::string page = expand(zavrin::fuzz::AsText(data, size), limits.maxBytes + 16);
    auto token = zavrin::client::findVerificationToken(page, limits);
    if (!token) FUZZ_CHECK(token.error().message().rfind("token page ", 0) == 0);
  });
  return 0;
}
