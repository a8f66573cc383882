#include "log/quote.h"

#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace zavrin::log {
namespace {

// Which code points print follows the Unicode 15 categories: letters, marks, numbers,
// punctuation and symbols print; separators, format characters, private use and unassigned
// code points are escaped.
TEST(LogQuoting, PrintableByUnicode15Categories) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"\xf0\x9f\xab\xa8", "\xf0\x9f\xab\xa8"},      // U+1FAE8 shaking face, new in Unicode 15
      {"a\xf0\x91\xbc\x80", "a\xf0\x91\xbc\x80"},    // U+11F00 Kawi sign, a mark new in 15
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},    // é
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space, a format character
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space, a separator
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xee\x80\x80", "\"\\ue000\""},               // private use
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD prints, but is quoted
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.text), c.want) << c.text;
  // Quote always quotes, with the same escapes.
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\\b\xff"), "\"a\\\\b\\xff\"");
}

}  // namespace
}  // namespace zavrin::log
