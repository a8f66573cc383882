#include "base/strings.h"

#include <gtest/gtest.h>

namespace zavrin {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0seed\xC2\xA0", "seed"},                // no-break space
      {"\xE2\x80\x83x\xE3\x80\x80", "x"},              // em space, ideographic space
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9", "x"},      // next line, line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not white space
      {"x\xC3\xA9", "x\xC3\xA9"},                      // a letter that ends in a continuation byte
      {"\xA0x", "\xA0x"},                              // a stray continuation byte stays
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFold, IgnoresAsciiCaseOnly) {
  EXPECT_TRUE(EqualFold("PENDING", "pending"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Pending ", "Pending"));
  EXPECT_FALSE(EqualFold("pendinG1", "pending2"));
  EXPECT_FALSE(EqualFold("K", "\xE2\x84\xAA")) << "U+212A KELVIN SIGN is not a K here";
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9")) << "E and e with acute differ: not ASCII";
  EXPECT_FALSE(EqualFold("@", "`")) << "the neighbours of the letters are not letters";
  EXPECT_FALSE(EqualFold("[", "{"));
}

// Only the 26 ASCII letters change; every other byte, UTF-8 included, stays as it is.
TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // Été: only the t
      {"\xE2\x84\xAA\xC5\xBF", "\xE2\x84\xAA\xC5\xBF", "\xE2\x84\xAA\xC5\xBF"},  // Kelvin sign, long s
      {"hmac-sha256.", "hmac-sha256.", "HMAC-SHA256."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(AsciiLower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(AsciiUpper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
}

TEST(ReplaceAll, EveryOccurrenceLeftToRight) {
  EXPECT_EQ(ReplaceAll(R"(a\nb\n)", R"(\n)", "\n"), "a\nb\n");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("none", "x", "y"), "none");
}

}  // namespace
}  // namespace zavrin
