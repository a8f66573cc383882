// The strict base64 decoder against the inputs that tell a lenient one apart.
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace zavrin {
namespace {

// Runs each input through DecodeStdBase64 and checks either the decoded bytes or the exact
// message, since N tells which check refused the text. N counts line breaks too, as it indexes the
// text as given.
TEST(DecodeStdBase64, StrictPaddingAndLineBreaksOnly) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails with `error`
    const char* error;
  };
  // In "Q===" one sextet is held at the first "=", fewer than the two that padding needs, so N is
  // 1. "QQ=" passes the loop with two sextets and one "=", three instead of four, so N is the
  // text's length, 3.
  const Case cases[] = {
      {"", "", nullptr},
      {"QQ==", "A", nullptr},
      {"QUI=", "AB", nullptr},
      {"QUJD", "ABC", nullptr},
      {"QU\r\nJD\n", "ABC", nullptr},
      {"QQ", nullptr, "illegal base64 data at input byte 2"},
      {"QQ=", nullptr, "illegal base64 data at input byte 3"},
      {"Q===", nullptr, "illegal base64 data at input byte 1"},
      {"QQ==QQ==", nullptr, "illegal base64 data at input byte 4"},
      {"QU J", nullptr, "illegal base64 data at input byte 2"},
      {"QUJ-", nullptr, "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto r = DecodeStdBase64(c.in);
    if (c.want) {
      // ASSERT leaves the test here on failure, so the next line never dereferences a result that
      // holds an error.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(URLBase64, EncodesWithAndWithoutPadding) {
  struct Case {
    // A std::string rather than a const char*, so that the row of three zero bytes keeps its
    // length.
    std::string in;
    const char* padded;
    const char* raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "-_8=", "-_8"},
      {"\xfb\xef\xbe", "----", "----"},
      {"\xff\xff\xff", "____", "____"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeURLBase64(c.in), c.padded) << c.raw;
    EXPECT_EQ(EncodeRawURLBase64(c.in), c.raw) << c.raw;
    auto back = DecodeRawURLBase64(c.raw);
    ASSERT_TRUE(back.ok()) << c.raw;
    EXPECT_EQ(*back, c.in) << c.raw;
  }
  // Every byte value survives the round trip.
  std::string all;
  // 256 bytes make 85 full groups and one byte over, so the unpadded tail is decoded as well.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  auto back = DecodeRawURLBase64(EncodeRawURLBase64(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

// A bad character is reported at its own index. "Zm9vY" has none: its fifth character is left over
// after a full group, so N is the length, 5.
TEST(DecodeRawURLBase64, RefusesOtherAlphabetsPaddingAndStrayCharacters) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding is not part of the raw form
      {"Zm9+", "illegal base64 data at input byte 3"},  // the standard alphabet's 62
      {"Zm9/", "illegal base64 data at input byte 3"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 5"},  // one character cannot hold a byte
      {"Zm9\xc3\xa9", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRawURLBase64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace zavrin
