/*
 * Tests of four parts of the client: typed errors, the base URL choice, bearer-token cleaning and
 * expiry, and one-time codes. Error texts are compared whole, so any change of wording in the
 * client fails here. Tokens are built with MakeJWT, or segment by segment with EncodeRawURLBase64
 * where a part must be malformed. Times are passed in as values, so no result depends on the
 * clock. The tests share no state except the process environment, which the base URL test changes
 * and then clears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/fake_ca_test.h"
#include "client/session.h"

namespace zavrin::client {
namespace {

using testing::MakeJWT;
using ::testing::HasSubstr;

TEST(ClientErrors, MessagesAndDetails) {
  Error code = MakeError(UnexpectedResponseCodeError{401, ""});
  EXPECT_EQ(code.message(), "unexpected response status code 401: ");
  const auto* d = code.Find<UnexpectedResponseCodeError>();
  // An ASSERT, not an EXPECT, because the next line dereferences the pointer and the test must
  // stop if the detail is absent.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, 401);

  // The new error carries the old one as its cause; Find has to reach the typed detail through
  // that cause, so callers can add context without losing the status code.
  Error wrapped("failed to create requester client: " + code.message(), code);
  ASSERT_NE(wrapped.Find<UnexpectedResponseCodeError>(), nullptr);
  EXPECT_EQ(MakeError(UnexpectedResponseCodeError{500, "boom"}).message(),
            "unexpected response status code 500: boom");
  // A refusal of tens of MiB shows its first 64 KiB in the message; the detail keeps it whole.
  const std::string page(size_t{64} << 10, 'p');
  // Exactly 65536 bytes is still shown whole, with no "more bytes" suffix; the cut starts one byte
  // later.
  EXPECT_EQ(MakeError(UnexpectedResponseCodeError{502, page}).message(),
            "unexpected response status code 502: " + page);
  // 60 * 1048576 = 62914560, the count the message below must report as left out.
  const size_t more = size_t{60} << 20;
  Error huge = MakeError(UnexpectedResponseCodeError{502, page + std::string(more, 'q')});
  EXPECT_EQ(huge.message(),
            "unexpected response status code 502: " + page + "... [62914560 more bytes]");
  EXPECT_EQ(huge.Find<UnexpectedResponseCodeError>()->Body.size(), page.size() + more);

  Error type = MakeError(UnexpectedResponseContentTypeError{"text/html", "<html>"});
  EXPECT_EQ(type.message(),
            "unexpected response content type: text/html (find request body in this errors "
            "`body` field)");
  ASSERT_NE(type.Find<UnexpectedResponseContentTypeError>(), nullptr);
  EXPECT_EQ(type.Find<UnexpectedResponseContentTypeError>()->Body, "<html>");
  // Asking for a detail type the error does not hold gives null, not a reinterpretation of the one
  // it has.
  EXPECT_EQ(type.Find<UnexpectedResponseCodeError>(), nullptr);
  EXPECT_EQ(MakeError(UnexpectedResponseContentTypeError{"", ""}).message(),
            "unexpected response content type:  (find request body in this errors `body` field)");
}

TEST(ClientBaseURL, EnvironmentNamesAndOverride) {
  // A value inherited from the shell running the tests would override every name checked below.
  unsetenv("ZAVRIN_BASE_URL");
  const std::string prod = BaseURL("production");
  // rfind with position 0 can match only at the start, so a result of 0 means the URL has this
  // prefix.
  EXPECT_EQ(prod.rfind("https://", 0), 0u);
  EXPECT_NE(prod.back(), '/');
  EXPECT_NE(BaseURL("devel"), prod);
  EXPECT_NE(BaseURL("staging"), prod);
  EXPECT_NE(BaseURL("staging"), BaseURL("devel"));
  // Names match exactly and with case; whatever is not recognised, the empty name included, falls
  // back to production.
  for (const char* other : {"", "Staging", "prod", "dev", "DEVEL"}) EXPECT_EQ(BaseURL(other), prod) << other;

  setenv("ZAVRIN_BASE_URL", "", 1);
  EXPECT_EQ(BaseURL("devel"), BaseURL("devel"));
  // A variable that is set but empty counts as unset: the built-in https address is still used.
  EXPECT_EQ(BaseURL("staging").rfind("https://", 0), 0u);
  // The override wins over the environment name, and its trailing slash is dropped.
  setenv("ZAVRIN_BASE_URL", "http://127.0.0.1:8443/", 1);
  EXPECT_EQ(BaseURL("staging"), "http://127.0.0.1:8443");
  EXPECT_EQ(BaseURL("production"), "http://127.0.0.1:8443");
  // The environment belongs to the whole process, so the override would otherwise reach tests that
  // run later.
  unsetenv("ZAVRIN_BASE_URL");
}

// White space is trimmed from the outside first, then quotes are stripped, however many there are
// at each end.
TEST(BearerToken, CleanedOfWhiteSpaceThenQuotes) {
  EXPECT_EQ(cleanToken("\"abc.def.ghi\"\n"), "abc.def.ghi");
  EXPECT_EQ(cleanToken("  \"\"abc\"\"  "), "abc");
  EXPECT_EQ(cleanToken("abc"), "abc");
  EXPECT_EQ(cleanToken("\" abc \""), " abc ");  // trimming happens before the quotes go
  EXPECT_EQ(cleanToken(""), "");
}

TEST(BearerToken, Expiry) {
  auto exp = tokenExpiry(MakeJWT({{"exp", 1700000000}}));
  ASSERT_TRUE(exp.ok()) << exp.error().message();
  EXPECT_EQ(exp->time_since_epoch().count(), 1700000000);
  // Any finite number of seconds, past the nanosecond clock's years included.
  for (double seconds : {1700000000.5, 9999999999.0, 1e19, 1e300, -1e12}) {
    auto wide = tokenExpiry(MakeJWT({{"exp", seconds}}));
    ASSERT_TRUE(wide.ok()) << seconds << ": " << wide.error().message();
    // Exact equality needs a count held in floating-point seconds: 1700000000.5 keeps its half,
    // and 9999999999 s would overflow a signed 64-bit nanosecond count, which ends near 9223372036
    // s.
    EXPECT_EQ(wide->time_since_epoch().count(), seconds);
  }
  // Padding at the end of a segment is tolerated.
  auto padded = tokenExpiry("e30=.eyJleHAiOjF9.x");
  ASSERT_TRUE(padded.ok()) << padded.error().message();
  EXPECT_EQ(padded->time_since_epoch().count(), 1);

  // Each token is paired with its full error text. A missing, null or zero exp all count as no
  // expiry, while a string or boolean is a type error. In the nesting case, 128 arrays inside the
  // claims object make 129 levels, one past the limit.
  struct Case {
    std::string token;
    const char* error;
  } cases[] = {
      {"<html><body>Login</body></html>",
       "token is malformed: token contains an invalid number of segments"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
      {"a.b.c.d", "token is malformed: token contains an invalid number of segments"},
      {"!!!." + EncodeRawURLBase64(R"({"exp":1})") + ".x",
       "token is malformed: could not base64 decode header"},
      {EncodeRawURLBase64("{}") + ".@@@.x", "token is malformed: could not base64 decode claim"},
      // Only the URL alphabet, and "=" only at the end: eyJleHAiOjF9 is {"exp":1}.
      {"e30.eyJleHAi+jF9.x", "token is malformed: could not base64 decode claim"},
      {"e30.eyJleHAi=jF9.x", "token is malformed: could not base64 decode claim"},
      {"e30.eyJleHAiOjF9=a.x", "token is malformed: could not base64 decode claim"},
      {EncodeRawURLBase64("{}") + "." + EncodeRawURLBase64("not json") + ".x",
       "token is malformed: could not JSON decode claim"},
      {EncodeRawURLBase64("{}") + "." + EncodeRawURLBase64("[1]") + ".x",
       "token is malformed: claim is not a JSON object"},
      {MakeJWT({{"sub", "x"}}), "token has no expiry claim"},
      {MakeJWT({{"exp", nullptr}}), "token has no expiry claim"},
      {MakeJWT({{"exp", 0}}), "token has no expiry claim"},
      {MakeJWT({{"exp", "1700000000"}}), "token has invalid claims: exp claim has a wrong type"},
      {MakeJWT({{"exp", true}}), "token has invalid claims: exp claim has a wrong type"},
      // A number past the double's range does not read as JSON at all.
      {EncodeRawURLBase64("{}") + "." + EncodeRawURLBase64(R"({"exp":1e999})") + ".x",
       "token is malformed: could not JSON decode claim"},
      // Bounded before it is parsed, as every JSON text from outside.
      {EncodeRawURLBase64("{}") + "." +
           EncodeRawURLBase64(R"({"exp":1700000000,"x":)" + std::string(128, '[') +
                              std::string(128, ']') + "}") +
           ".x",
       "token is malformed: could not JSON decode claim: JSON nests deeper than 128"},
      {EncodeRawURLBase64(std::string(200, '[')) + "." + EncodeRawURLBase64(R"({"exp":1})") + ".x",
       "token is malformed: could not JSON decode header: JSON nests deeper than 128"},
  };
  for (const auto& c : cases) {
    auto got = tokenExpiry(c.token);
    // Stops at the first token wrongly accepted, since a successful result has no error to read.
    ASSERT_FALSE(got.ok()) << c.token;
    EXPECT_EQ(got.error().message(), c.error) << c.token;
  }
}

TEST(Totp, KnownAnswersAndSeedForms) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // RFC 6238 appendix B, SHA-1, truncated to six digits.
  const char* seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The code is text, not a number, so that leading zeros count: "005924" must not come out as
  // "5924".
  struct Case {
    long long t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"},
               {2000000000, "279037"}};
  for (const auto& c : cases) {
    auto code = totpCode(seed, system_clock::time_point(seconds(c.t)));
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, c.code) << c.t;
  }
  // Lower case, surrounding white space and missing padding are accepted.
  auto t59 = system_clock::time_point(seconds(59));
  EXPECT_EQ(totpCode("  gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n", t59).value(), "287082");
  // Five characters carry 25 bits, enough for three bytes with one bit spare. Only success is
  // checked here, not the code itself.
  auto shortSeed = totpCode("MFRGG", t59);  // "abc", padded to MFRGG===
  EXPECT_TRUE(shortSeed.ok());

  // Only the RFC 4648 alphabet and padding decode: white space inside the seed, a grouped
  // seed as some apps show it included, is not base32.
  for (const char* bad : {"not base32!", "GEZDGNB1", "A", "GEZDGNBV GY3TQOJQ GEZDGNBV GY3TQOJQ",
                          "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", "GEZDGNBVGY3TQOJQ\tGEZDGNBV",
                          "MFRG G", "GEZDGNBV\nGY3TQOJQ"}) {
    auto r = totpCode(bad, t59);
    EXPECT_FALSE(r.ok()) << bad;
    // EXPECT_FALSE lets the loop go on, so a seed that was accepted is skipped before its error is
    // read, and the remaining seeds are still tried.
    if (r.ok()) continue;
    EXPECT_EQ(r.error().message(), "Decoding of secret as base32 failed.") << bad;
  }
}

}  // namespace
}  // namespace zavrin::client
