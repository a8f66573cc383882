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

// Bytes that are not valid UTF-8 (RFC 3629) are escaped one byte at a time, and decoding starts
// again at the next byte, so a broken sequence never swallows the valid text after it.
TEST(LogQuoting, InvalidUTF8EscapedBytewise) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"overlong slash, two bytes", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"overlong C1, lowest lead", "\xc1\xbf", "\"\\xc1\\xbf\""},
      {"overlong NUL, three bytes", "\xe0\x80\x80", "\"\\xe0\\x80\\x80\""},
      {"overlong U+07FF, three bytes", "\xe0\x9f\xbf", "\"\\xe0\\x9f\\xbf\""},
      {"overlong U+FFFF, four bytes", "\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},
      {"lowest three-byte form", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"lowest four-byte form", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"surrogate U+D800", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"surrogate U+DFFF", "\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},
      {"last before surrogates", "\xed\x9f\xbf", "\"\\ud7ff\""},
      {"first after surrogates", "\xee\x80\x80", "\"\\ue000\""},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"lead F5", "\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      {"lead FF and FE", "\xff\xfe", "\"\\xff\\xfe\""},
      {"lone continuation", "a\x80z", "\"a\\x80z\""},
      {"truncated two-byte at the end", "a\xc3", "\"a\\xc3\""},
      {"truncated three-byte at the end", "\xe2\x82", "\"\\xe2\\x82\""},
      {"truncated four-byte at the end", "\xf0\x9f\xab", "\"\\xf0\\x9f\\xab\""},
      {"truncated, then text", "\xe2\x82z\xc3\xa9", "\"\\xe2\\x82z\xc3\xa9\""},
      {"lead then another lead", "\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},
      {"continuation is ASCII", "\xe2(\xa1", "\"\\xe2(\\xa1\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.text), c.want) << c.name;
  // The traces' escaping decodes the same way.
  EXPECT_EQ(EscapeControls("\xed\xa0\x80\n\xf4\x90\x80\x80\xc3\xa9"),
            "\\xed\\xa0\\x80\n\\xf4\\x90\\x80\\x80\xc3\xa9");
}

}  // namespace
}  // namespace zavrin::log
