/*
 * Drives real logins and later calls through NewClient against a fake CA on the loopback
 * interface, then compares the requests it recorded, the captured log lines and the error values.
 * The login runs inside NewClient, so the fake CA has to exist, with its answers set, before that
 * call. A LogCapture is read for what was logged while it was in place, so where a test creates it
 * decides which lines are counted. The Login tests cover the exchange itself. The Session fixture
 * logs in first and then reaches the client's private exchange and base URL through
 * ClientTestPeer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/fake_ca_test.h"
#include "client/session.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace zavrin::client {
namespace {

using testing::FakeCA;
using testing::MakeJWT;
using testing::Recorded;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ClosedPort;
using testsupport::ListenLoopback;
using testsupport::Listener;
using testsupport::CountOf;
using testsupport::LogCapture;

// Keeps the order of arrival and returns copies. An empty result is how the tests prove that a
// path was never requested.
std::vector<Recorded> byPath(const std::vector<Recorded>& all, const std::string& path) {
  std::vector<Recorded> out;
  for (const auto& r : all) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Fixes the order page, login, page: the first page gives the anti-forgery token for the login,
// and the second is fetched as the logged-in user for the token that later calls carry.
TEST(Login, WithoutTotpStepByStep) {
  FakeCA ca;
  LogCapture cap;
  auto c = NewClient("alice@example.org", "pa55word", "");
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The body held the token in quotes followed by a line feed.
  EXPECT_EQ(ClientTestPeer::Token(**c), ca.token);

  auto reqs = ca.Requests();
  // An ASSERT, as the indexing below would run past the end if a request were missing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(reqs[1].path, "/api/User/Login");
  EXPECT_EQ(reqs[2].path, "/");

  const Recorded& login = reqs[1];
  EXPECT_EQ(login.body, R"({"email":"alice@example.org","password":"pa55word"})");
  EXPECT_EQ(login.Header("RequestVerificationToken"), "csrf-before");
  EXPECT_EQ(login.Header("Content-Type"), "application/json");
  EXPECT_EQ(login.Header("Accept"), "application/json");
  // loginSteps sets this header on the session only once the login answer has yielded a token with
  // a readable expiry.
  EXPECT_EQ(login.Header("Authorization"), "<absent>");
  EXPECT_EQ(login.Header("User-Agent"), "<absent>");
  // The login already carries the cookie, so the session must have kept it from the first page
  // fetch.
  EXPECT_EQ(login.Header("Cookie"), "ca_session=" + ca.cookie);

  // The second page fetch carries the bare token and the cookies.
  EXPECT_EQ(reqs[2].Header("Authorization"), ca.token);
  EXPECT_EQ(reqs[2].Header("Cookie"), "ca_session=" + ca.cookie);

  std::string out = cap.Text();
  EXPECT_THAT(out, HasSubstr("INFO Logged in without TOTP user=alice@example.org\n"));
  EXPECT_THAT(out, HasSubstr("INFO Token expires exp=2100-01-01T"));
  EXPECT_LT(out.find("Logged in without TOTP"), out.find("Token expires"));
  EXPECT_EQ(CountOf(out, "\n"), 2) << out;  // no other line, DEBUG ones included
}

// Whatever echoes them later (an error page, a trace), the login's secrets never reach a line.
TEST(Login, RegistersEverySecretItLearns) {
  FakeCA ca;
  // 32 characters, a multiple of 8, so totpCode adds no padding. The secret registered and the
  // seed decoded are the same text.
  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  auto c = NewClient("carol@example.org", "carols-long-password", seed);
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (const std::string& secret : {std::string("carols-long-password"), seed, ca.token, ca.cookie,
                                    std::string("csrf-before"), std::string("csrf-after")}) {
    EXPECT_EQ(log::Redact("echo " + secret + " end"), "echo <masked> end") << secret;
  }
  // The user name has to stay readable, since the "Logged in" line prints it.
  EXPECT_EQ(log::Redact("user carol@example.org"), "user carol@example.org");
}

TEST(Login, WithTotpSendsCodeLast) {
  FakeCA ca;
  LogCapture cap;
  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The code changes every 30 seconds, so the clock is read on both sides of the login. If it
  // starts at second 29 of a step and ends at second 31, the code may belong to either step, and
  // both are accepted.
  auto before = std::chrono::system_clock::now();
  auto c = NewClient("bob@example.org", "pw", seed);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto after = std::chrono::system_clock::now();

  auto logins = byPath(ca.Requests(), "/api/User/Login2FA");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(byPath(ca.Requests(), "/api/User/Login").empty());
  // Parsed as ordered_json to see the order sent. Plain nlohmann::json sorts its keys, and email,
  // password, token is already alphabetical, so with it the check below could not fail.
  auto body = nlohmann::ordered_json::parse(logins[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "token"}));
  std::string code = body["token"];
  EXPECT_TRUE(code == totpCode(seed, before).value() || code == totpCode(seed, after).value())
      << code;
  EXPECT_EQ(logins[0].Header("RequestVerificationToken"), "csrf-before");
  EXPECT_THAT(cap.Text(), HasSubstr("INFO Logged in with TOTP user=bob@example.org\n"));
}

// "*" is outside the base32 alphabet. The code is computed after the first page fetch and before
// the POST, so that page is still requested and only the login path is checked for silence.
TEST(Login, BadSeedSendsNothing) {
  FakeCA ca;
  auto c = NewClient("bob@example.org", "pw", "no*base32");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Decoding of secret as base32 failed.");
  EXPECT_TRUE(byPath(ca.Requests(), "/api/User/Login2FA").empty());
}

// A far-future expiry logs in, and the expiry line shows the date (the day may differ by the
// local offset), however far away.
TEST(Login, FarFutureExpiryIsShown) {
  const struct {
    double exp;
    // A prefix of the line: ending at the "2" of the day, it fits the 20th as well as the 21st for
    // 9999999999. The last case has no calendar date and is shown as a number, and its line feed
    // proves that nothing follows.
    const char* shown;
  } cases[] = {{9999999999, "exp=2286-11-2"}, {1e12, "exp=33658-09-2"}, {1e300, "exp=1e+300\n"}};
  for (const auto& c : cases) {
    FakeCA ca;
    ca.token = testing::MakeJWT({{"sub", "user"}, {"exp", c.exp}});
    // Sent bare, without the quotes of a JSON string. cleanToken strips quotes only where they
    // stand, so both forms log in.
    ca.loginBody = ca.token;
    LogCapture cap;
    auto client = NewClient("alice@example.org", "pw", "");
    ASSERT_TRUE(client.ok()) << c.exp << ": " << client.error().message();
    EXPECT_THAT(cap.Text(), HasSubstr(std::string("INFO Token expires ") + c.shown)) << cap.Text();
  }
}

// A page without the hidden input is no error: getVerificationToken returns an empty text and the
// login goes on with it.
TEST(Login, PageWithoutTokenStillLogsInWithEmptyHeader) {
  FakeCA ca;
  ca.pageBeforeLogin = "<html><body>maintenance notice</body></html>";
  auto c = NewClient("alice@example.org", "pw", "");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto logins = byPath(ca.Requests(), "/api/User/Login");
  ASSERT_EQ(logins.size(), 1u);
  // cpp-httplib drops headers with empty values on parsing; the http tests show that libcurl
  // sends them.
  EXPECT_THAT(logins[0].Header("RequestVerificationToken"),
              ::testing::AnyOf(::testing::Eq(""), ::testing::Eq("<absent>")));
}

TEST(Login, Failures) {
  // The login does not look at the answer's content type, so a 200 HTML page is taken for a token
  // and fails on its shape: without a dot it is one segment where a token has three. An "exp" of 0
  // counts as missing, while a text is reported as a wrong type.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string error;
  } cases[] = {
      {"401 has an empty body in its error", 401, "bad credentials", "text/plain",
       "unexpected response status code 401: "},
      {"500", 500, "{}", "application/json", "unexpected response status code 500: "},
      {"HTML page", 200, "<html><body>Sign in</body></html>", "text/html",
       "token is malformed: token contains an invalid number of segments"},
      {"no exp", 200, "\"" + MakeJWT({{"sub", "x"}}) + "\"", "application/json",
       "token has no expiry claim"},
      {"exp zero", 200, MakeJWT({{"exp", 0}}), "text/plain", "token has no expiry claim"},
      {"exp text", 200, MakeJWT({{"exp", "soon"}}), "text/plain",
       "token has invalid claims: exp claim has a wrong type"},
  };
  for (const auto& c : cases) {
    FakeCA ca;
    ca.loginStatus = c.status;
    ca.loginBody = c.body;
    ca.loginContentType = c.contentType;
    LogCapture cap;
    auto r = NewClient("alice@example.org", "pw", "");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    if (c.status >= 400) {
      // Callers can tell a refusal by its type and read the status from it. The body stays empty
      // even though the fake CA sent one, as loginSteps does not pass it on.
      const auto* d = r.error().Find<UnexpectedResponseCodeError>();
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->Code, c.status);
      EXPECT_EQ(d->Body, "");
    }
    // Nothing after the failed step: no second page fetch, no log line.
    EXPECT_EQ(ca.Requests().size(), 2u) << c.name;
    EXPECT_EQ(cap.Text(), "") << c.name;
  }
}

TEST(Login, UnreachableCAFailsAtOnceEvenWithRetry) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Has to be set before NewClient, which works out the base URL while building the client and
  // applying its options. The URL expected in the error shows that the variable wins over the
  // environment named by the option.
  setenv("ZAVRIN_BASE_URL", url.c_str(), 1);
  LogCapture cap;
  auto start = std::chrono::steady_clock::now();
  // The retry count reaches the session only at the end of a successful login, so the failing
  // first page fetch is tried once.
  auto r = NewClient("alice@example.org", "pw", "", {WithRetry(3), WithEnvironment("staging")});
  auto took = std::chrono::steady_clock::now() - start;
  // Cleared before the first ASSERT, which would leave the test early and let the variable leak
  // into later tests.
  unsetenv("ZAVRIN_BASE_URL");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("GET " + url + ": "));
  EXPECT_EQ(cap.Text(), "");  // one attempt, so no retry lines
  // Three retries would wait at least 400 ms between them.
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

// Each test gets a fresh fake CA but no client until it calls Login, so options, log capture and
// answers can be set up first.
class Session : public ::testing::Test {
 protected:
  Client& Login(std::vector<ClientOption> options = {}) {
    auto c = NewClient("alice@example.org", "pa55word", "", options);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a reference.
    EXPECT_TRUE(c.ok()) << c.error().message();
    client = std::move(c).value();
    return *client;
  }
  static http::Request Post(const std::string& path, std::string body = "{}") {
    http::Request r;
    r.method = "POST";
    // Only the path: exchangeText puts the client's base URL in front, which lets a test redirect
    // later calls by changing that URL.
    r.url = path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  // Declared before the client, so it is destroyed after it and outlives the session connected to
  // it.
  FakeCA ca;
  std::unique_ptr<Client> client;
};

TEST_F(Session, LaterCallsCarryBareTokenSecondAntiForgeryTokenAndCookies) {
  Client& c = Login();
  nlohmann::json got;
  auto r = ClientTestPeer::Exchange(c, Post("/api/Test/Call", R"({"q":1})"), "call response is nil",
                                    [&](const nlohmann::json& j) -> Result<void> {
                                      got = j;
                                      return Ok{};
                                    });
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A default json value is null, which differs from an empty object, so this also proves that the
  // decoder ran.
  EXPECT_EQ(got, nlohmann::json::object());
  auto calls = byPath(ca.Requests(), "/api/Test/Call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), ca.token);
  EXPECT_EQ(calls[0].Header("RequestVerificationToken"), "csrf-after");
  EXPECT_EQ(calls[0].Header("Cookie"), "ca_session=" + ca.cookie);
  EXPECT_EQ(calls[0].Header("Accept"), "application/json");
  EXPECT_EQ(calls[0].body, R"({"q":1})");
}

TEST_F(Session, ExchangeOutcomes) {
  Client& c = Login();
  // One million "0," and a last "0" make 1,000,001 zeros, past the bound of 1,000,000 whether or
  // not the array itself counts.
  std::string manyValues = "[";
  for (int i = 0; i < 1000000; ++i) manyValues += "0,";
  manyValues += "0]";
  struct Case {
    const char* name;
    int status;
    const char* contentType;  // nullptr: no Content-Type header
    std::string body;
    // False passes an empty Decoder. That path checks only for a status of 400 or above, which is
    // why 304 succeeds without a content type.
    bool withDecoder;
    bool decoderFails;
    std::string error;  // empty: success
    // Whether the decoder ran, apart from whether the call succeeded. "Application/JSON" gives
    // true and an error: the check before decoding ignores case, the one after it looks for the
    // lower-case text.
    bool decoded;
  } cases[] = {
      {"json ok", 200, "application/json; charset=utf-8", R"({"a":1})", true, false, "", true},
      {"decoder error returned as it stands", 200, "application/json", R"({"a":1})", true, true,
       "decode failed", true},
      {"bad json", 200, "application/json", "{", true, false, "[json.exception.parse_error", false},
      {"400 with body", 400, "application/json", R"({"err":"x"})", true, false,
       R"(unexpected response status code 400: {"err":"x"})", false},
      {"500 html", 500, "text/html", "<h1>down</h1>", true, false,
       "unexpected response status code 500: <h1>down</h1>", false},
      {"2xx not json", 200, "text/html", "<html></html>", true, false,
       "unexpected response content type: text/html (find request body in this errors `body` "
       "field)",
       false},
      {"json type in other case is decoded, then refused", 200, "Application/JSON", R"({"a":2})",
       true, false, "unexpected response content type: Application/JSON", true},
      {"status-only success", 204, nullptr, "", false, false, "", false},
      {"status-only refusal has an empty body", 403, "text/plain", "denied", false, false,
       "unexpected response status code 403: ", false},
      {"3xx counts as success", 304, nullptr, "", false, false, "", false},
      // Refused before a tree is built: the decoder never sees them.
      {"nesting past the bound", 200, "application/json",
       std::string(129, '[') + std::string(129, ']'), true, false, "JSON nests deeper than 128",
       false},
      {"more values than the bound", 200, "application/json", manyValues, true, false,
       "JSON holds more than 1000000 values", false},
  };
  for (const auto& k : cases) {
    // Replaced in each round before the call, as the handler refers to that round's case.
    ca.OnCall([&](const httplib::Request&, httplib::Response& res) {
      res.status = k.status;
      res.body = k.body;
      if (k.contentType != nullptr) res.set_header("Content-Type", k.contentType);
    });
    bool decoded = false;
    ClientTestPeer::Decoder none;
    auto decoder = [&](const nlohmann::json&) -> Result<void> {
      decoded = true;
      if (k.decoderFails) return Error("decode failed");
      return Ok{};
    };
    auto r = ClientTestPeer::Exchange(c, Post("/api/Test/Outcome"), "outcome response is nil",
                                      k.withDecoder ? ClientTestPeer::Decoder(decoder) : none);
    EXPECT_EQ(decoded, k.decoded) << k.name;
    if (k.error.empty()) {
      EXPECT_TRUE(r.ok()) << k.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_THAT(r.error().message(), HasSubstr(k.error)) << k.name;
    if (k.status >= 400) {
      const auto* d = r.error().Find<UnexpectedResponseCodeError>();
      ASSERT_NE(d, nullptr) << k.name;
      EXPECT_EQ(d->Code, k.status);
      // The answer's body enters the error only when a decoder was given: the 400 case keeps its
      // JSON, the 403 case drops "denied".
      EXPECT_EQ(d->Body, k.withDecoder ? k.body : "");
    }
  }
}

// Answers one HTTP request on a loopback port with `response` as it stands (cpp-httplib always
// adds a Content-Type), then closes.
class RawResponder {
 public:
  explicit RawResponder(std::string response) : response_(std::move(response)) {
    const Listener listener = ListenLoopback(1);
    fd_ = listener.fd;
    port = listener.port;
    // Started last, since the thread uses the descriptor and the response text. The port is
    // already set when the constructor returns.
    thread_ = std::thread([this] {
      // Blocks until the client connects, or fails once the destructor shuts the listener down,
      // which ends the thread.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Read the head and a Content-Length body (the request is small).
      while (true) {
        // The whole request is read before answering: closing a socket with unread input can reset
        // the connection and lose the response.
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // Searched in all the input so far, as the blank line may arrive split over two reads.
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = in.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. For the body "{}" this gives 2, so reading ends 2 bytes after the 4 of the blank
        // line.
        size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + want) break;
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    });
  }
  ~RawResponder() {
    // Wakes an accept that is still waiting when no request came. Without it the join below could
    // block forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // Needed even after a failed test, because destroying a thread that is still joinable
    // terminates the process.
    thread_.join();
  }
  int port = 0;

 private:
  std::string response_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(Session, AbsentContentTypeIsDecodedAsJSONThenRefused) {
  Client& c = Login();
  // Content-Length has to match the body: {"a":3} is 7 bytes.
  RawResponder raw("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":3}");
  // Changed only after the login, so the login goes to the fake CA and just this call to the raw
  // responder.
  ClientTestPeer::BaseURL(c) = "http://127.0.0.1:" + std::to_string(raw.port);
  nlohmann::json got;
  auto r = ClientTestPeer::Exchange(c, Post("/api/Test/Raw"), "raw response is nil",
                                    [&](const nlohmann::json& j) -> Result<void> {
                                      got = j;
                                      return Ok{};
                                    });
  // Filled although the call fails: an absent type is assumed to be JSON for decoding, but the
  // later check looks at the type as received, and an empty one does not pass.
  EXPECT_EQ(got, nlohmann::json({{"a", 3}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "unexpected response content type:  (find request body in this errors `body` field)");
  const auto* d = r.error().Find<UnexpectedResponseContentTypeError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ContentType, "");
  EXPECT_EQ(d->Body, R"({"a":3})");
}

TEST_F(Session, RetryAppliesToCallsAfterLogin) {
  Client& c = Login({WithRetry(3)});
  ClientTestPeer::BaseURL(c) = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Created after the login, so its two INFO lines are not in the text and only this call's lines
  // are counted.
  LogCapture cap;
  auto start = std::chrono::steady_clock::now();
  auto r = ClientTestPeer::Exchange(c, Post("/api/Test/Call"), "call response is nil", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  std::string out = cap.Text();
  EXPECT_EQ(CountOf(out, " WARN "), 3) << out;  // four attempts
  EXPECT_EQ(CountOf(out, " ERROR "), 1) << out;
  // 50 ms under the 400 ms that three retries wait at least, as a margin for timing.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // loose: a loaded machine is slow
}

TEST_F(Session, TraceOnlyAfterLoginAndWithoutSecrets) {
  LogCapture cap;
  Client& c = Login({WithDebug(true)});
  // Read before the traced call, so it holds the login's lines alone: the trace is switched on
  // just before "Logged in" is written.
  std::string loginLog = cap.Text();
  EXPECT_THAT(loginLog, Not(HasSubstr("--->")));
  EXPECT_EQ(CountOf(loginLog, "\n"), 2) << loginLog;

  ca.OnCall([](const httplib::Request&, httplib::Response& res) {
    // A cookie first seen in the traced answer itself, so it must be masked although the login
    // never met it.
    res.set_header("Set-Cookie", "later=also-s3cr3t; Path=/");
    res.set_content(R"({"ok":true})", "application/json");
  });
  ASSERT_TRUE(ClientTestPeer::Exchange(c, Post("/api/Test/Traced"), "traced response is nil",
                                       [](const nlohmann::json&) -> Result<void> { return Ok{}; })
                  .ok());
  std::string out = cap.Text();
  // The trace is first shown to be there. Otherwise the absence of secrets below would prove
  // nothing.
  EXPECT_THAT(out, HasSubstr("POST /api/Test/Traced HTTP/1.1"));
  EXPECT_THAT(out, HasSubstr("Authorization: <masked>"));
  EXPECT_THAT(out, HasSubstr("RequestVerificationToken: <masked>"));
  EXPECT_THAT(out, HasSubstr(R"({"ok":true})"));
  // The text covers the login as well as the call, so the password is looked for in both.
  for (const std::string& secret :
       {ca.token, std::string("pa55word"), ca.cookie, std::string("csrf-after"),
        std::string("also-s3cr3t")}) {
    EXPECT_THAT(out, Not(HasSubstr(secret))) << secret;
  }
}

// exchangeText takes no lock, so eight threads use the one session at the same time and rely on it
// to keep their requests apart.
TEST_F(Session, ConcurrentCallsShareTheSession) {
  Client& c = Login();
  std::vector<std::thread> threads;
  // Atomic because the threads count into it together.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = ClientTestPeer::Exchange(c, Post("/api/Test/Parallel"), "parallel response is nil",
                                        [](const nlohmann::json&) -> Result<void> { return Ok{}; });
      if (r.ok()) ++ok;
    });
  }
  // Joined before the count and the recorded requests are read, so every call has finished by
  // then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  for (const auto& r : byPath(ca.Requests(), "/api/Test/Parallel")) {
    EXPECT_EQ(r.Header("Authorization"), ca.token);
  }
}

}  // namespace
}  // namespace zavrin::client
