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
}

TEST(ReplaceAll, EveryOccurrenceLeftToRight) {
  EXPECT_EQ(ReplaceAll(R"(a\nb\n)", R"(\n)", "\n"), "a\nb\n");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("none", "x", "y"), "none");
}

}  // namespace
}  // namespace zavrin
