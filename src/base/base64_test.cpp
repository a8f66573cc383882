// The strict base64 decoder against the inputs that tell a lenient one apart.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zavrin {
namespace {

TEST(DecodeStdBase64, StrictPaddingAndLineBreaksOnly) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails with `error`
    const char* error;
  };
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
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace zavrin
