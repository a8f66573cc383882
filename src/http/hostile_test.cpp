// The HTTP session against broken and hostile peers: redirects out of the origin, answers that
// never end, stall or trickle, handshakes that never finish, unusable trust stores, server
// certificates without subjectAltName, and what a server can make the trace write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/http.h"
#include "log/log.h"
#include "support/hostile_server.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/openssl.h"

namespace zavrin::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HostileServer;
using testsupport::HTTPAnswer;
using testsupport::LogCapture;
using testsupport::Redirect;
using Conn = HostileServer::Connection;
using namespace std::chrono_literals;

// Bounds short enough for tests, far from what a loopback exchange needs.
constexpr Bounds kTestBounds{std::chrono::milliseconds(1000), std::chrono::seconds(1), 1024};

std::unique_ptr<Session> newSession(const tls::TrustStore& trust = {},
                                    const Bounds& bounds = Bounds{}) {
  auto s = NewSession(trust);
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s) return nullptr;
  (*s)->SetBounds(bounds);
  return std::move(s).value();
}

// A throwaway TLS identity for 127.0.0.1, its certificate also written where a trust store can
// name it.
struct Identity {
  explicit Identity(const std::string& san) {
    key = testsupport::NewECKey();
    cert = testsupport::MakeSelfSigned(
        key.get(), {.commonName = "127.0.0.1", .notBefore = -60, .subjectAltName = san, .ca = true});
    char tmpl[] = "/tmp/zavrin-hostile-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "root.pem") << testsupport::PemOf(cert.get());
  }
  ~Identity() { std::filesystem::remove_all(dir); }
  HostileServer::Options options() const { return {cert.get(), key.get(), true}; }
  tls::TrustStore trust() const { return {(dir / "root.pem").string(), ""}; }
  tls::EvpPkeyPtr key;
  tls::X509Ptr cert;
  std::filesystem::path dir;
};

// Answers every request with `answer`.
HostileServer::Handler answering(std::string answer) {
  return [answer](Conn& c) {
    if (c.ReadRequest().ok) c.Send(answer);
  };
}

Request credentialedPost(const std::string& url) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"RequestVerificationToken", "csrf-in-flight"}};
  r.body = R"({"password":"password-in-flight","token":"123456"})";
  return r;
}

TEST(HttpRedirect, ToAnotherOriginIsRefusedBeforeAnythingIsSent) {
  HostileServer target(answering(HTTPAnswer(200, "text/plain", "stolen")));
  const std::string port = std::to_string(target.port());
  Identity id("IP:127.0.0.1");
  struct Case {
    int status;
    bool tls;
    std::string location;  // "%" stands for the port of the server itself
    std::string refused;
  } cases[] = {
      {307, false, "http://127.0.0.1:" + port + "/steal?q=1", "http://127.0.0.1:" + port},
      {308, false, "http://127.0.0.1:" + port + "/steal", "http://127.0.0.1:" + port},
      {302, false, "http://127.0.0.1:" + port + "/steal", "http://127.0.0.1:" + port},
      {307, false, "http://localhost:%/steal", "http://localhost:%"},
      {308, true, "http://127.0.0.1:%/steal", "http://127.0.0.1:%"},
      {301, true, "//evil.example/steal", "https://evil.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    std::string location = c.location;
    std::string refused = c.refused;
    std::unique_ptr<HostileServer> origin;
    auto handler = [&location, &c](Conn& conn) {
      if (conn.ReadRequest().ok) conn.Send(Redirect(c.status, location));
    };
    origin = c.tls ? std::make_unique<HostileServer>(handler, id.options())
                   : std::make_unique<HostileServer>(handler);
    const std::string self = std::to_string(origin->port());
    for (std::string* s : {&location, &refused}) {
      if (auto at = s->find('%'); at != std::string::npos) s->replace(at, 1, self);
    }
    auto s = newSession(id.trust());
    s->SetRetryCount(2);  // a refusal of ours is not a sending failure: never sent again
    s->SetHeader("Authorization", "bearer-in-flight");
    const Request req = credentialedPost(origin->URL("/api/User/Login2FA"));
    auto r = s->Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "POST " + req.url + ": redirect to " + refused +
                                       " refused: only the same scheme, host and port are followed");
    EXPECT_EQ(origin->Connections(), 1);
  }
  EXPECT_EQ(target.Connections(), 0);
  EXPECT_EQ(target.Received(), "");
}

TEST(HttpRedirect, WithinTheOriginAsTheStatusSays) {
  // /307 and /308 keep method and body; /303 and /302 turn into a GET without one.
  HostileServer origin([](Conn& c) {
    auto req = c.ReadRequest();
    if (!req.ok) return;
    if (req.path == "/loop") {
      c.Send(Redirect(302, "/loop"));
    } else if (req.path.size() == 4 && req.path[1] == '3') {
      c.Send(Redirect(std::stoi(req.path.substr(1)), "/done"));
    } else {
      const bool typed = req.head.find("Content-Type:") != std::string::npos;
      c.Send(HTTPAnswer(200, "text/plain",
                        req.method + " " + req.body + (typed ? " typed" : ""),
                        "X-Final: yes\r\n"));
    }
  });
  auto s = newSession();
  for (auto [path, want] : {std::pair{"/307", "POST {\"k\":1} typed"}, {"/308", "POST {\"k\":1} typed"},
                            {"/303", "GET "}, {"/302", "GET "}, {"/301", "GET "}}) {
    Request req;
    req.method = "POST";
    req.url = origin.URL(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"k":1})";
    auto r = s->Do(req);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want) << path;
    EXPECT_EQ(r->Find("X-Final").value_or(""), "yes");
  }
  Request loop;
  loop.url = origin.URL("/loop");
  auto r = s->Do(loop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + loop.url + ": stopped after 10 redirects");
}

TEST(HttpBounds, AnswersOverTheSizeLimitFail) {
  const std::string tooLarge = "response body larger than 64 MiB refused";
  // A declared length over the limit, and an answer that never ends.
  HostileServer declared(answering("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(kMaxBodyBytes + 1) + "\r\n\r\nxx"));
  HostileServer endless([](Conn& c) {
    if (!c.ReadRequest().ok) return;
    const std::string chunk(1 << 16, 'x');
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")) return;
    while (c.Send(chunk)) {
    }
  });
  HostileServer headers([](Conn& c) {
    if (!c.ReadRequest().ok) return;
    if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(1000, 'y') + "\r\n";
    while (c.Send(line)) {
    }
  });
  auto s = newSession();
  s->SetRetryCount(1);
  for (auto [server, want] : {std::pair{&declared, tooLarge}, {&endless, tooLarge},
                              {&headers, std::string("response headers larger than 256 KiB refused")}}) {
    Request req;
    req.url = server->URL("/");
    auto r = s->Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET " + req.url + ": " + want);
    EXPECT_EQ(server->Connections(), 1);  // not retried
  }
  // Just at the limit is fine.
  HostileServer full(answering(HTTPAnswer(200, "application/octet-stream", std::string(kMaxBodyBytes, 'z'))));
  Request req;
  req.url = full.URL("/");
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), kMaxBodyBytes);
}

TEST(HttpBounds, SilentAndTricklingPeersFailNamingWhatStalled) {
  Identity id("IP:127.0.0.1");
  HostileServer silent([](Conn& c) { c.WaitForStop(); });
  HostileServer trickle([](Conn& c) {
    if (!c.ReadRequest().ok) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    for (char ch : head + std::string(1000, 'x')) {
      if (!c.Send(std::string(1, ch)) || !c.Sleep(100ms)) return;
    }
  });
  HostileServer noHandshake([](Conn& c) { c.WaitForStop(); },
                            {id.cert.get(), id.key.get(), false});
  const std::string silentPort = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {silent.URL("/"), "transfer with " + silentPort + " stalled: less than 1024 bytes per second for 1s"},
      {trickle.URL("/"), "transfer with 127.0.0.1:" + std::to_string(trickle.port()) +
                             " stalled: less than 1024 bytes per second for 1s"},
      {noHandshake.URL("/"), "TLS handshake with 127.0.0.1:" + std::to_string(noHandshake.port()) +
                                 " not finished within 1s"},
  };
  auto s = newSession(id.trust(), kTestBounds);
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    const auto start = std::chrono::steady_clock::now();
    auto r = s->Do(req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message(), "GET " + c.url + ": " + c.want);
    EXPECT_LT(took, 8s) << c.url;  // the bound is 1 s; loose for a loaded machine
  }
}

// A listener whose accept queue is full answers no SYN: the TCP connection never completes.
TEST(HttpBounds, ConnectionThatNeverCompletesFails) {
  const testsupport::Listener l = testsupport::ListenLoopback(0);
  ASSERT_GE(l.fd, 0);
  std::vector<int> fillers;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(l.port));
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  auto s = newSession({}, kTestBounds);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(l.port) + "/";
  auto r = s->Do(req);
  for (int fd : fillers) close(fd);
  close(l.fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + req.url + ": TCP connection to 127.0.0.1:" +
                                     std::to_string(l.port) + " not established within 1s");
}

TEST(HttpBounds, EnvironmentSetsTheBounds) {
  unsetenv("ZAVRIN_CONNECT_TIMEOUT");
  setenv("ZAVRIN_STALL_TIMEOUT", "", 1);
  auto b = BoundsFromEnvironment();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->connect, 60s);
  EXPECT_EQ(b->stallTime, 300s);
  EXPECT_EQ(b->stallBytesPerSecond, 1024);
  setenv("ZAVRIN_CONNECT_TIMEOUT", "2", 1);
  setenv("ZAVRIN_STALL_TIMEOUT", "3", 1);
  b = BoundsFromEnvironment();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->connect, 2s);
  EXPECT_EQ(b->stallTime, 3s);
  for (const char* bad : {"0", "-1", "1.5", "2s", " 2", "99999999999999999999"}) {
    setenv("ZAVRIN_STALL_TIMEOUT", bad, 1);
    auto e = BoundsFromEnvironment();
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().message(), "invalid ZAVRIN_STALL_TIMEOUT " + log::QuoteIfNeeded(bad) +
                                       ": want a whole number of seconds from 1 to 86400");
    EXPECT_FALSE(NewSession({}).ok());
  }
  unsetenv("ZAVRIN_CONNECT_TIMEOUT");
  unsetenv("ZAVRIN_STALL_TIMEOUT");
}

TEST(HttpTrust, ServerCertificateWithoutSubjectAltNameIsRefused) {
  Identity cnOnly("");  // CN=127.0.0.1 and nothing else
  HostileServer server(answering(HTTPAnswer(200, "text/plain", "ok")), cnOnly.options());
  auto s = newSession(cnOnly.trust());
  Request req;
  req.url = server.URL("/");
  auto r = s->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "GET " + req.url + ": server certificate of 127.0.0.1:" + std::to_string(server.port()) +
                " has no subjectAltName: a certificate naming its host only in the common name is "
                "refused");

  Identity withSAN("IP:127.0.0.1");
  HostileServer good(answering(HTTPAnswer(200, "text/plain", "ok")), withSAN.options());
  auto g = newSession(withSAN.trust());
  req.url = good.URL("/");
  auto ok = g->Do(req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

TEST(HttpTrust, StoresThatCannotServeNameTheFileAndTheReason) {
  Identity id("IP:127.0.0.1");
  const std::filesystem::path d = id.dir;
  std::filesystem::create_directory(d / "empty");
  std::filesystem::create_directory(d / "unhashed");
  std::filesystem::copy_file(d / "root.pem", d / "unhashed" / "root.pem");
  std::ofstream(d / "garbage.pem") << "not a certificate\n";
  const std::string f = " (SSL_CERT_FILE): ";
  const std::string dir = " (SSL_CERT_DIR): ";
  struct Case {
    tls::TrustStore trust;
    std::string want;
  } cases[] = {
      {{(d / "missing.pem").string(), ""},
       "cannot load trusted certificates from " + (d / "missing.pem").string() + f + "it does not exist"},
      {{d.string(), ""}, "cannot load trusted certificates from " + d.string() + f + "it is not a regular file"},
      {{(d / "garbage.pem").string(), ""},
       "cannot load trusted certificates from " + (d / "garbage.pem").string() + f + "it holds no PEM certificate"},
      {{"", (d / "missing").string()},
       "cannot use trusted certificate directory " + (d / "missing").string() + dir + "it does not exist"},
      {{"", (d / "root.pem").string()},
       "cannot use trusted certificate directory " + (d / "root.pem").string() + dir + "it is not a directory"},
      {{"", (d / "empty").string()},
       "cannot use trusted certificate directory " + (d / "empty").string() + dir + "it holds no certificate"},
      {{"", (d / "unhashed").string()},
       "cannot use trusted certificate directory " + (d / "unhashed").string() + dir +
           "it holds no certificate filed by subject hash (run: openssl rehash " + (d / "unhashed").string() + ")"},
  };
  HostileServer server(answering(HTTPAnswer(200, "text/plain", "ok")), id.options());
  for (const Case& c : cases) {
    auto loaded = tls::LoadStore(c.trust);
    ASSERT_FALSE(loaded.ok()) << c.want;
    EXPECT_EQ(loaded.error().message(), c.want);
    // A request names the same reason.
    auto s = newSession(c.trust);
    Request req;
    req.url = server.URL("/");
    auto r = s->Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET " + req.url + ": " + c.want);
  }
  if (geteuid() != 0) {  // root reads whatever the mode says
    chmod((d / "root.pem").c_str(), 0);
    auto r = tls::LoadStore({(d / "root.pem").string(), ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot load trusted certificates from " + (d / "root.pem").string() +
                                       f + "it cannot be read: Permission denied");
  }
}

TEST(HttpTrace, WhatTheServerSendsCannotDriveTheTerminalOrShowSecrets) {
  HostileServer server(answering(HTTPAnswer(
      200, "text/plain", "\x1b[2Jcleared\rover cookie-value-long-1 url-password-1",
      "X-Evil: \x1b]0;title\x07\r\nSet-Cookie: sid=cookie-value-long-1; Path=/\r\n")));
  auto s = newSession();
  s->SetTrace(true);
  LogCapture cap;
  Request req;
  req.url = "http://someone:url-password-1@127.0.0.1:" + std::to_string(server.port()) + "/";
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  log::Error("echoed", {{"body", r->body}});
  const std::string out = cap.Text();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("X-Evil: \\x1b]0;title\\a\n"));
  EXPECT_THAT(out, HasSubstr("\\x1b[2Jcleared\\rover <masked> <masked>"));
  EXPECT_THAT(out, Not(HasSubstr("cookie-value-long-1")));
  EXPECT_THAT(out, Not(HasSubstr("url-password-1")));

  // A large text body is shown up to 1 MiB; the rest is counted.
  HostileServer large(answering(HTTPAnswer(200, "text/plain", std::string((1 << 20) + 10, 'b'))));
  LogCapture big;
  req.url = large.URL("/");
  ASSERT_TRUE(s->Do(req).ok());
  EXPECT_THAT(big.Text(), HasSubstr("\n" + std::string(1 << 20, 'b') + "\n[10 more bytes of body not shown]\n"));
}

}  // namespace
}  // namespace zavrin::http
