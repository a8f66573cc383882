#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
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
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code, 401);

  Error wrapped("failed to create requester client: " + code.message(), code);
  ASSERT_NE(wrapped.Find<UnexpectedResponseCodeError>(), nullptr);
  EXPECT_EQ(MakeError(UnexpectedResponseCodeError{500, "boom"}).message(),
            "unexpected response status code 500: boom");
  // A refusal of tens of MiB shows its first 64 KiB in the message; the detail keeps it whole.
  const std::string page(size_t{64} << 10, 'p');
  EXPECT_EQ(MakeError(UnexpectedResponseCodeError{502, page}).message(),
            "unexpected response status code 502: " + page);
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
  EXPECT_EQ(type.Find<UnexpectedResponseCodeError>(), nullptr);
  EXPECT_EQ(MakeError(UnexpectedResponseContentTypeError{"", ""}).message(),
            "unexpected response content type:  (find request body in this errors `body` field)");
}

TEST(ClientBaseURL, EnvironmentNamesAndOverride) {
  unsetenv("ZAVRIN_BASE_URL");
  const std::string prod = BaseURL("production");
  EXPECT_EQ(prod.rfind("https://", 0), 0u);
  EXPECT_NE(prod.back(), '/');
  EXPECT_NE(BaseURL("devel"), prod);
  EXPECT_NE(BaseURL("staging"), prod);
  EXPECT_NE(BaseURL("staging"), BaseURL("devel"));
  for (const char* other : {"", "Staging", "prod", "dev", "DEVEL"}) EXPECT_EQ(BaseURL(other), prod) << other;

  setenv("ZAVRIN_BASE_URL", "", 1);
  EXPECT_EQ(BaseURL("devel"), BaseURL("devel"));
  EXPECT_EQ(BaseURL("staging").rfind("https://", 0), 0u);
  setenv("ZAVRIN_BASE_URL", "http://127.0.0.1:8443/", 1);
  EXPECT_EQ(BaseURL("staging"), "http://127.0.0.1:8443");
  EXPECT_EQ(BaseURL("production"), "http://127.0.0.1:8443");
  unsetenv("ZAVRIN_BASE_URL");
}

TEST(VerificationTokenPage, Cases) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  } cases[] = {
      {"first empty, second set",
       R"(<form><input name="__RequestVerificationToken" value=""><input name="__RequestVerificationToken" value="second"></form>)",
       "second"},
      {"no input", "<html><body><p>nothing</p></body></html>", ""},
      {"empty page", "   \n", ""},
      {"nested deep before later sibling",
       R"(<div><div><span><input name="__RequestVerificationToken" value="deep"></span></div></div><input name="__RequestVerificationToken" value="later">)",
       "deep"},
      {"parent before child in document order",
       R"(<div><p><input name="other" value="x"><input name="__RequestVerificationToken" value="a"></p></div><input name="__RequestVerificationToken" value="b">)",
       "a"},
      {"missing value attribute skipped",
       R"(<input name="__RequestVerificationToken"><input type="hidden" value="v2" name="__RequestVerificationToken">)",
       "v2"},
      {"name is case-sensitive",
       R"(<input name="__requestverificationtoken" value="no"><INPUT NAME="__RequestVerificationToken" VALUE="yes">)",
       "yes"},
      {"other element with that name", R"(<meta name="__RequestVerificationToken" value="no">)", ""},
      {"entities decoded", R"(<input name="__RequestVerificationToken" value="a&amp;b">)", "a&b"},
      {"lenient on broken markup", R"(<p><input name="__RequestVerificationToken" value="ok" <div>)", "ok"},
  };
  for (const auto& c : cases) {
    auto got = findVerificationToken(c.html);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

std::string repeated(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kTokenInput = R"(<input name="__RequestVerificationToken" value="deep">)";

// Nesting up to the limit is parsed as usual, wherever the token stands; one level more is
// refused for the whole page, even when its token came before the deep part.
TEST(TokenPage, NestingUpToTheLimit) {
  // <html><body> and the document node take three levels.
  EXPECT_EQ(findVerificationToken(repeated("<div>", 990) + kTokenInput).value(), "deep");
  PageLimits limits;
  limits.maxDepth = 100;
  EXPECT_EQ(findVerificationToken(repeated("<span>", 96) + kTokenInput, limits).value(), "deep");
  auto deep = findVerificationToken(kTokenInput + repeated("<span>", 100), limits);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "token page nests deeper than 100 elements");
}

// A hostile page fails fast with a clear error and never takes the process down: today's
// gumbo overflows the stack freeing 100,000 nested tables, needs gigabytes for a few
// thousand re-opened formatting elements and runs for seconds on deep inline nesting.
TEST(TokenPage, HostilePagesFailFast) {
  std::string reopened;  // every <p> re-opens all 3,000 formatting elements inside it
  for (int i = 0; i < 3000; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened = "<div>" + reopened + "</div>" + repeated("<p>x</p>", 3000);

  PageLimits quick;
  quick.parseTime = std::chrono::milliseconds(300);
  PageLimits patient;  // far beyond what these pages take, so that only the named limit acts
  patient.parseTime = std::chrono::seconds(60);

  struct Case {
    const char* name;
    std::string page;
    PageLimits limits;
    std::string error;
  } cases[] = {
      {"100,000 nested table cells", repeated("<table><tr><td>", 100000) + kTokenInput, patient,
       "token page nests deeper than 1000 elements"},
      {"200,000 nested <b>", repeated("<b>", 200000) + kTokenInput, quick,
       "token page took longer than 300ms to parse"},
      {"formatting re-opened in every paragraph", reopened, patient,
       "token page needs more than " + std::to_string((32 << 20) + 64 * reopened.size()) +
           " bytes of memory to parse"},
      // Every character of the text scans the 20,000 open <i>, with no allocation for seconds.
      {"a long text inside 20,000 templates with an <i> each",
       repeated("<template><i>", 20000) + repeated("x", 1000000), quick,
       "token page took longer than 300ms to parse"},
      {"over the size limit", " " + repeated("x", (2 << 20) + 1) + "\n", patient,
       "token page is larger than 2097152 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findVerificationToken(c.page, c.limits);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }

  // A <frameset> replaces a body of 300,000 nested elements, which gumbo frees by recursion
  // one level per element: the page is shallow after that, and has no token.
  EXPECT_EQ(findVerificationToken(repeated("<span>", 300000) + "<frameset>", patient).value(), "");
}

// Parses run side by side on several threads while another thread keeps the allocator busy:
// each finds its own answer, and no limit is tripped by the others' work.
TEST(TokenPage, ParsesOnSeveralThreadsAtOnce) {
  PageLimits smallBudget;
  smallBudget.memoryBaseBytes = 64 << 10;
  smallBudget.memoryPerPageByte = 0;
  PageLimits quick;
  quick.parseTime = std::chrono::milliseconds(20);
  const std::string login =
      R"(<html><body><form><input name="__RequestVerificationToken" value="login-token"></form>)"
      "</body></html>";
  struct Case {
    std::string page;
    PageLimits limits;
    std::string want;  // the token, or the error
    bool ok;
  } cases[] = {
      {login, {}, "login-token", true},
      {repeated("<div>", 2000) + kTokenInput, {}, "token page nests deeper than 1000 elements",
       false},
      {repeated("<p>paragraph</p>", 2000), smallBudget,
       "token page needs more than 65536 bytes of memory to parse", false},
      {repeated("<b>", 200000), quick, "token page took longer than 20ms to parse", false},
  };

  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::vector<std::string> held(64);
    for (size_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
      held[i % held.size()] = std::string(16 + i % 4096, 'x');
    }
  });
  std::vector<std::thread> parsers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    parsers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const Case& c = cases[(t + round) % std::size(cases)];
        auto got = findVerificationToken(c.page, c.limits);
        const std::string text = got.ok() ? *got : got.error().message();
        if (got.ok() != c.ok || text != c.want) {
          ADD_FAILURE() << "thread " << t << " round " << round << ": " << text;
          ++failures;
        }
      }
    });
  }
  for (auto& p : parsers) p.join();
  done = true;
  churn.join();
  EXPECT_EQ(failures.load(), 0);
}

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
    EXPECT_EQ(wide->time_since_epoch().count(), seconds);
  }
  // Padding at the end of a segment is tolerated.
  auto padded = tokenExpiry("e30=.eyJleHAiOjF9.x");
  ASSERT_TRUE(padded.ok()) << padded.error().message();
  EXPECT_EQ(padded->time_since_epoch().count(), 1);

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
    ASSERT_FALSE(got.ok()) << c.token;
    EXPECT_EQ(got.error().message(), c.error) << c.token;
  }
}

TEST(Totp, KnownAnswersAndSeedForms) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // RFC 6238 appendix B, SHA-1, truncated to six digits.
  const char* seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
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
  auto shortSeed = totpCode("MFRGG", t59);  // "abc", padded to MFRGG===
  EXPECT_TRUE(shortSeed.ok());

  // Only the RFC 4648 alphabet and padding decode: white space inside the seed, a grouped
  // seed as some apps show it included, is not base32.
  for (const char* bad : {"not base32!", "GEZDGNB1", "A", "GEZDGNBV GY3TQOJQ GEZDGNBV GY3TQOJQ",
                          "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", "GEZDGNBVGY3TQOJQ\tGEZDGNBV",
                          "MFRG G", "GEZDGNBV\nGY3TQOJQ"}) {
    auto r = totpCode(bad, t59);
    EXPECT_FALSE(r.ok()) << bad;
    if (r.ok()) continue;
    EXPECT_EQ(r.error().message(), "Decoding of secret as base32 failed.") << bad;
  }
}

}  // namespace
}  // namespace zavrin::client
