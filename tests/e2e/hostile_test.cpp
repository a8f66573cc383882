// End-to-end tests of the real `zavrin gen-cert` against a hostile CA on 127.0.0.1: redirects out
// of the origin, answers that never end, stall or trickle, handshakes that never finish, an error
// page that echoes every secret it was sent, and trust stores and certificates that cannot serve.
// The hostile CA logs every account in; what it does with the call after the logins is the case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/process.h"
#include "support/hostile_server.h"
#include "support/net.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HostileServer;
using testsupport::HTTPAnswer;
using testsupport::RawRequest;
using testsupport::Redirect;
using Conn = HostileServer::Connection;
using namespace std::chrono_literals;

constexpr const char* kMatch = "/api/ServerCertificate/CheckMachingOrganization";

// The secrets of a run; every one is looked for in everything the binary writes.
const std::string kRequesterPassword = "requester-password-1";
const std::string kValidatorPassword = "pw12";  // short: masked where it stands only
const std::string kRequesterSeed = "JBSWY3DPEHPK3PXP";
const std::string kValidatorSeed = "KRSXG5CTMVRXEZLU";
const std::string kCookie = "cookie-secret-value-1";
const std::string kCsrf1 = "csrf-before-login-1";
const std::string kCsrf2 = "csrf-after-login-2";
const std::string kRevocation = "rc-secret-7";

const std::string kBearer = EncodeRawURLBase64(R"({"alg":"none","typ":"JWT"})") + "." +
                            EncodeRawURLBase64(R"({"sub":"hostile","exp":4102444800})") + ".c2lnbmF0dXJl";

// A CA that logs every account in: the token page (with a session cookie), the login answer
// with the bearer token. Every other request goes to `after`.
class HostileCA {
 public:
  using After = std::function<void(Conn&, const RawRequest&, HostileServer&)>;
  explicit HostileCA(After after, const HostileServer::Options& options = {})
      : server_([this](Conn& c) { serve(c); }, options), after_(std::move(after)) {}
  HostileServer& server() { return server_; }

 private:
  void serve(Conn& c) {
    const RawRequest r = c.ReadRequest();
    if (!r.ok) return;
    if (r.method == "GET" && r.path == "/") {
      const bool loggedIn = r.head.find("\r\nAuthorization: ") != std::string::npos;
      c.Send(HTTPAnswer(200, "text/html",
                        "<form><input name=\"__RequestVerificationToken\" type=\"hidden\" value=\"" +
                            (loggedIn ? kCsrf2 : kCsrf1) + "\"></form>",
                        "Set-Cookie: ca_session=" + kCookie + "; Path=/; HttpOnly\r\n"));
    } else if (r.path.rfind("/api/User/Login", 0) == 0) {
      c.Send(HTTPAnswer(200, "application/json", "\"" + kBearer + "\"\n"));
    } else {
      after_(c, r, server_);
    }
  }
  HostileServer server_;
  After after_;
};

class HostileTest : public ::testing::Test {
 protected:
  RunResult GenCert(const std::string& baseURL, std::vector<std::string> global = {},
                    std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> argv = {ZAVRIN_BINARY};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), {"gen-cert", "--csr", "unused", "--domains", "a.example"});
    RunOptions o;
    o.env = env_;
    o.env["ZAVRIN_BASE_URL"] = baseURL;
    o.cwd = cwd_.path();
    o.timeout = timeout;
    RunResult r = e2e::Run(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // A certificate for 127.0.0.1 (with subjectAltName unless `san` is empty), its file trusted.
  void TrustNewIdentity(const std::string& san = "IP:127.0.0.1") {
    key_ = testsupport::NewECKey();
    cert_ = testsupport::MakeSelfSigned(
        key_.get(), {.commonName = "127.0.0.1", .notBefore = -60, .subjectAltName = san, .ca = true});
    env_["SSL_CERT_FILE"] = home_.Write("root.pem", testsupport::PemOf(cert_.get()));
  }
  HostileServer::Options tls() const { return {cert_.get(), key_.get(), true}; }

  TempDir home_, cwd_;
  std::map<std::string, std::string> env_ = {
      {"HOME", home_.path()},
      {"PATH", "/usr/bin:/bin"},
      {"ZAVRIN_REQUESTER_EMAIL", "requester@example.test"},
      {"ZAVRIN_REQUESTER_PASSWORD", kRequesterPassword},
      {"ZAVRIN_REQUESTER_TOTP_SEED", kRequesterSeed},
      {"ZAVRIN_VALIDATOR_EMAIL", "validator@example.test"},
      {"ZAVRIN_VALIDATOR_PASSWORD", kValidatorPassword},
      {"ZAVRIN_VALIDATOR_TOTP_SEED", kValidatorSeed},
  };
  tls::EvpPkeyPtr key_;
  tls::X509Ptr cert_;
};

// The ERROR line of a run, without its date and time.
std::string ErrorLine(const RunResult& r) {
  const auto at = r.err.find(" ERROR ");
  if (at == std::string::npos) return "<none>";
  return r.err.substr(at + 1, r.err.find('\n', at) - at - 1);
}

TEST_F(HostileTest, RedirectsOutOfTheOriginSendNothingThere) {
  HostileServer target([](Conn& c) {
    if (c.ReadRequest().ok) c.Send(HTTPAnswer(200, "text/plain", "thanks"));
  });
  const std::string elsewhere = "127.0.0.1:" + std::to_string(target.port());
  TrustNewIdentity();
  struct Case {
    std::string name;
    std::string path;  // answered with the redirect
    int status;
    bool tls;
    std::string location;  // "%" stands for the hostile CA's own port
    std::string refused;
    std::string message;
  } cases[] = {
      {"the password and code of the login, to another port", "/api/User/Login2FA", 307, false,
       "http://" + elsewhere + "/collect?who=me", "http://" + elsewhere,
       "failed to create requester client"},
      {"the anti-forgery token of a call, to another host", kMatch, 308, false,
       "http://localhost:%/collect", "http://localhost:%", "failed to check matching organization"},
      {"a call, from https to http", kMatch, 302, true, "http://127.0.0.1:%/collect",
       "http://127.0.0.1:%", "failed to check matching organization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string location = c.location;
    HostileServer origin(
        [&](Conn& conn) {
          const RawRequest r = conn.ReadRequest();
          if (!r.ok) return;
          if (r.path == c.path) {
            conn.Send(Redirect(c.status, location));
          } else if (r.path == "/") {
            conn.Send(HTTPAnswer(200, "text/html", "<input name=\"__RequestVerificationToken\" value=\"" + kCsrf1 + "\">"));
          } else {
            conn.Send(HTTPAnswer(200, "application/json", "\"" + kBearer + "\""));
          }
        },
        c.tls ? tls() : HostileServer::Options{});
    const std::string self = std::to_string(origin.port());
    std::string refused = c.refused;
    for (std::string* s : {&location, &refused}) {
      if (auto at = s->find('%'); at != std::string::npos) s->replace(at, 1, self);
    }
    RunResult r = GenCert(origin.URL());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string line = ErrorLine(r);
    EXPECT_THAT(line, HasSubstr("ERROR " + c.message + " error="));
    EXPECT_THAT(line, HasSubstr("redirect to " + refused +
                                " refused: only the same scheme, host and port are followed"));
    EXPECT_THAT(line, Not(HasSubstr("collect")));
  }
  EXPECT_EQ(target.Connections(), 0);
  EXPECT_EQ(target.Received(), "");
}

TEST_F(HostileTest, EndlessStalledAndTricklingAnswersFailWithinTheBounds) {
  env_["ZAVRIN_CONNECT_TIMEOUT"] = "1";
  env_["ZAVRIN_STALL_TIMEOUT"] = "1";
  TrustNewIdentity();
  HostileServer endless([](Conn& c) {
    if (!c.ReadRequest().ok) return;
    const std::string chunk(1 << 16, '<');
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n")) return;
    while (c.Send(chunk)) {
    }
  });
  HostileServer silent([](Conn& c) { c.WaitForStop(); });
  HostileCA trickle([](Conn& c, const RawRequest&, HostileServer&) {
    for (char ch : std::string("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n") + std::string(5000, '[')) {
      if (!c.Send(std::string(1, ch)) || !c.Sleep(200ms)) return;
    }
  });
  HostileServer noHandshake([](Conn& c) { c.WaitForStop(); }, {cert_.get(), key_.get(), false});
  auto hostPort = [](HostileServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {endless.URL(), "ERROR failed to create requester client error=\"GET " + endless.URL() +
                          ": response body larger than 64 MiB refused\""},
      {silent.URL(), "ERROR failed to create requester client error=\"GET " + silent.URL() +
                         ": transfer with " + hostPort(silent) +
                         " stalled: less than 1024 bytes per second for 1s\""},
      {trickle.server().URL(), "ERROR failed to check matching organization error=\"POST " +
                                   trickle.server().URL() + kMatch + ": transfer with " +
                                   hostPort(trickle.server()) +
                                   " stalled: less than 1024 bytes per second for 1s\""},
      {noHandshake.URL(), "ERROR failed to create requester client error=\"GET " + noHandshake.URL() +
                              ": TLS handshake with " + hostPort(noHandshake) +
                              " not finished within 1s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = GenCert(c.url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // bounds of 1 s; loose for load
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ErrorLine(r), c.want) << r.err;
  }
}

TEST_F(HostileTest, EchoedSecretsReachNeitherTheLogNorTheTrace) {
  // The error page holds everything the CA was ever sent, the certificate's revocation code (key
  // spelled in another case, in a body that is not JSON), and terminal control sequences.
  HostileCA ca([](Conn& c, const RawRequest&, HostileServer& self) {
    const std::string page = "\x1b]0;owned\x07\x1b[2J<pre>" + self.Received() +
                             "</pre>{\"RevocationCODE\": \"" + kRevocation + "\", broken";
    c.Send(HTTPAnswer(400, "text/html", page, "X-Evil: \x1b[31mred\r\nSet-Cookie: later=" +
                                                  std::string("late-cookie-value-3") + "\r\n"));
  });
  const std::string base = "http://someone:url-password-9@127.0.0.1:" +
                           std::to_string(ca.server().port());
  RunResult r = GenCert(base, {"--debug"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(ErrorLine(r), HasSubstr("ERROR failed to check matching organization "
                                      "error=\"unexpected response status code 400: "));
  // The trace of the failing call is there, with the masks in place.
  EXPECT_THAT(r.err, HasSubstr("---> request\nPOST " + std::string(kMatch) + " HTTP/1.1\n"));
  EXPECT_THAT(r.err, HasSubstr("Authorization: <masked>\n"));
  EXPECT_THAT(r.err, HasSubstr("X-Evil: \\x1b[31mred\n"));

  const std::string received = ca.server().Received();
  ASSERT_THAT(received, HasSubstr(kBearer));  // the secrets were really sent, and echoed
  ASSERT_THAT(received, HasSubstr(kCookie));
  ASSERT_THAT(received, HasSubstr("\"password\":\"" + kValidatorPassword + "\""));
  for (const std::string& secret :
       {kRequesterPassword, kValidatorPassword, kRequesterSeed, kValidatorSeed, kCookie, kCsrf1,
        kCsrf2, kBearer, kRevocation, std::string("late-cookie-value-3"),
        std::string("url-password-9")}) {
    EXPECT_THAT(r.err, Not(HasSubstr(secret))) << secret;
  }
  // The six-digit codes sent: every "token" member shows the mask.
  EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(\\?"token\\?":\\?"[0-9])"))) << r.err;
  EXPECT_THAT(r.err, HasSubstr(R"(\"token\":\"<masked>\")"));
  for (char control : {'\x1b', '\x07', '\r'}) EXPECT_EQ(r.err.find(control), std::string::npos);

  // The user part of the base URL, in a sending failure that names the URL.
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  r = GenCert("http://someone:url-password-9@" + closed);
  EXPECT_THAT(ErrorLine(r), HasSubstr("ERROR failed to create requester client error=\"GET "
                                      "http://<masked>@" + closed + ": "));
  EXPECT_THAT(r.err, Not(HasSubstr("url-password-9")));
}

TEST_F(HostileTest, TrustErrorsNameTheFix) {
  TrustNewIdentity("");  // a certificate naming 127.0.0.1 in its common name alone
  HostileCA noSAN([](Conn& c, const RawRequest&, HostileServer&) {
    c.Send(HTTPAnswer(200, "application/json", "[]"));
  }, tls());
  const std::string url = noSAN.server().URL();
  const std::string missing = home_.path() + "/missing.pem";
  const std::string nothing = home_.path() + "/no-such-dir";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "server certificate of 127.0.0.1:" + std::to_string(noSAN.server().port()) +
               " has no subjectAltName: a certificate naming its host only in the common name is "
               "refused"},
      {{{"SSL_CERT_FILE", missing}},
       "cannot load trusted certificates from " + missing + " (SSL_CERT_FILE): it does not exist"},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", nothing}},
       "cannot use trusted certificate directory " + nothing + " (SSL_CERT_DIR): it does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (const auto& [k, v] : c.env) env_[k] = v;
    RunResult r = GenCert(url);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ErrorLine(r), "ERROR failed to create requester client error=\"GET " + url + ": " +
                                c.want + "\"");
  }
}

}  // namespace
}  // namespace zavrin::e2e
