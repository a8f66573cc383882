#include <httplib.h>

#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/trace.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/openssl.h"

namespace zavrin::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ClosedPort;
using testsupport::ListenLoopback;
using testsupport::Listener;
using testsupport::CountOf;
using testsupport::LogCapture;

// A cpp-httplib server on 127.0.0.1 with a free port, stopped when the fixture goes.
template <typename S>
class Running {
 public:
  template <typename... A>
  explicit Running(A&&... args) : server(std::forward<A>(args)...) {}
  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  S server;
  int port = 0;
  std::thread thread;
};

std::unique_ptr<Session> newSession(const tls::TrustStore& trust = {}) {
  auto s = NewSession(trust);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

class HttpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      for (const auto& [k, v] : req.headers) out += k + "=" + v + "\n";
      res.set_content(out, "text/plain");
    });
    srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      for (const auto& [k, v] : req.headers) out += k + "=" + v + "\n";
      out += "body=" + req.body + "\n";
      res.set_content(out, "text/plain");
    });
    srv.server.Post("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    srv.server.Get("/zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("PK\x03\x04private-key-bytes", 21), "application/zip");
    });
    srv.server.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=cookie-secret-1; Path=/");
      res.set_content("ok", "text/plain");
    });
    srv.server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-First", "1");
      res.set_redirect("/final");
    });
    srv.server.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "yes");
      res.set_content(R"({"a":1})", "application/json; charset=utf-8");
    });
    srv.server.Post("/fail", [this](const httplib::Request&, httplib::Response& res) {
      ++failCalls;
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    srv.server.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "ct=" + req.get_header_value("Content-Type") + "\n";
      for (const auto& [name, f] : req.files) {
        out += name + "|" + f.filename + "|" + f.content_type + "|" + f.content + "\n";
      }
      res.set_content(out, "text/plain");
    });
    srv.Start();
  }

  Running<httplib::Server> srv;
  std::atomic<int> failCalls{0};
};

TEST_F(HttpSession, HeadersSessionAndRequestAcceptMirrorsJSONNoUserAgent) {
  auto s = newSession();
  s->SetHeader("Authorization", "old");
  s->SetHeader("authorization", "tok");  // replaces, whatever the case
  s->SetHeader("X-Session", "s");
  Request req;
  req.method = "POST";
  req.url = srv.URL("/echo");
  req.headers = {{"Content-Type", "application/json"}, {"X-Session", "r"}};
  req.body = R"({"k":"v"})";
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->contentType, "text/plain");
  const std::string& b = r->body;
  EXPECT_THAT(b, HasSubstr("Authorization=tok\n"));
  EXPECT_THAT(b, HasSubstr("X-Session=r\n"));
  EXPECT_THAT(b, HasSubstr("Accept=application/json\n"));
  EXPECT_THAT(b, HasSubstr("Connection=close\n"));
  EXPECT_THAT(b, HasSubstr("body={\"k\":\"v\"}\n"));
  EXPECT_THAT(b, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(b, Not(HasSubstr("Expect")));

  // A non-JSON request carries neither Accept nor a made-up Content-Type.
  Request get;
  get.url = srv.URL("/echo");
  auto g = s->Do(get);
  ASSERT_TRUE(g.ok());
  EXPECT_THAT(g->body, Not(HasSubstr("Accept=")));
  EXPECT_THAT(g->body, Not(HasSubstr("Content-Type=")));
  Request post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  post.body = "x";
  auto p = s->Do(post);
  ASSERT_TRUE(p.ok());
  EXPECT_THAT(p->body, Not(HasSubstr("Content-Type=")));
}

TEST_F(HttpSession, CookiesKeptAcrossRequestsAndThreadsButNotSessions) {
  auto s = newSession();
  Request set;
  set.url = srv.URL("/set-cookie");
  ASSERT_TRUE(s->Do(set).ok());
  Request echo;
  echo.url = srv.URL("/echo");
  std::vector<std::thread> threads;
  std::atomic<int> withCookie{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = s->Do(echo);
      if (r.ok() && r->body.find("Cookie=sid=cookie-secret-1") != std::string::npos) ++withCookie;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(withCookie, 4);

  auto other = newSession();
  auto r = other->Do(echo);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->body, Not(HasSubstr("Cookie=")));
}

TEST_F(HttpSession, RedirectFollowedHeadersOfFinalResponse) {
  auto s = newSession();
  Request req;
  req.url = srv.URL("/redirect");
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->Find("x-final").value_or(""), "yes");
  EXPECT_FALSE(r->Find("X-First").has_value());
  EXPECT_EQ(r->contentType, "application/json; charset=utf-8");
}

TEST_F(HttpSession, MultipartFormWithBoundaryFromLibcurl) {
  auto s = newSession();
  Request req;
  req.method = "POST";
  req.url = srv.URL("/form");
  req.headers = {{"Content-Type", "application/json"}};  // dropped: multipart writes its own
  req.form = {{"plain", "v1", "", ""}, {"file", "a,b\n1,2\n", "bulk.csv", "text/csv"}};
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->body, HasSubstr("ct=multipart/form-data; boundary="));
  EXPECT_THAT(r->body, HasSubstr("plain|||v1\n"));
  EXPECT_THAT(r->body, HasSubstr("file|bulk.csv|text/csv|a,b\n1,2\n"));
}

TEST_F(HttpSession, StatusResponsesAreNotRetried) {
  auto s = newSession();
  s->SetRetryCount(3);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/fail");
  auto r = s->Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "down");
  EXPECT_EQ(failCalls, 1);
}

// A header value with a line break (an anti-forgery token taken from a page, say) would end
// the header early and smuggle the rest in as headers of its own: such a request is not sent.
TEST_F(HttpSession, HeaderValueWithLineBreakOrNulIsNotSent) {
  for (const std::string& bad : {std::string("abc\r\nX-Injected: yes"), std::string("abc\nX-Injected: yes"),
                                 std::string("abc\rX-Injected: yes"), std::string("abc\0def", 7)}) {
    for (bool session : {true, false}) {
      SCOPED_TRACE(std::string(session ? "session" : "request") + " header " + bad);
      auto s = newSession();
      s->SetRetryCount(2);
      Request req;
      req.method = "POST";
      req.url = srv.URL("/fail");
      if (session) {
        s->SetHeader("RequestVerificationToken", bad);
      } else {
        req.headers = {{"RequestVerificationToken", bad}};
      }
      LogCapture cap;
      auto r = s->Do(req);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "POST " + req.url + ": invalid header field value for \"RequestVerificationToken\"");
      EXPECT_EQ(failCalls, 0);       // nothing reached the server, and nothing was retried
      EXPECT_EQ(cap.Text(), "");
    }
  }
}

TEST_F(HttpSession, TraceMasksSecretsAndUsesTracedBody) {
  auto s = newSession();
  Request set;
  set.url = srv.URL("/set-cookie");
  ASSERT_TRUE(s->Do(set).ok());  // not traced yet

  LogCapture cap;
  s->SetTrace(true);
  s->SetHeader("Authorization", "bearer-secret-2");
  s->SetHeader("RequestVerificationToken", "csrf-secret-3");
  Request req;
  req.method = "POST";
  req.url = srv.URL("/ok");
  req.headers = {{"X-API-Key", "apikey-secret-4"},
                 {"Content-Type", "application/json"},
                 {"X-Empty", ""},
                 {"X-Blank", " \t "}};
  req.body = R"({"password":"body-secret-5"})";
  req.tracedBody = R"({"password":"<masked>"})";
  ASSERT_TRUE(s->Do(req).ok());
  Request cookie;
  cookie.url = srv.URL("/set-cookie");
  ASSERT_TRUE(s->Do(cookie).ok());

  std::string out = cap.Text();
  EXPECT_THAT(out, HasSubstr("POST /ok HTTP/1.1"));
  EXPECT_THAT(out, HasSubstr("\nX-Empty:\n"));  // an empty value is sent, not dropped
  EXPECT_THAT(out, HasSubstr("\nX-Blank:\n"));  // so is one of white space alone, trimmed
  EXPECT_THAT(out, HasSubstr("\nfine\n"));
  EXPECT_THAT(out, HasSubstr("Host: 127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("Authorization: <masked>"));
  EXPECT_THAT(out, HasSubstr("RequestVerificationToken: <masked>"));
  EXPECT_THAT(out, HasSubstr("X-API-Key: <masked>"));
  EXPECT_THAT(out, HasSubstr("Cookie: <masked>"));
  EXPECT_THAT(out, HasSubstr("Set-Cookie: <masked>"));
  EXPECT_THAT(out, HasSubstr(R"({"password":"<masked>"})"));
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(out, HasSubstr("time taken: "));
  for (const char* secret :
       {"cookie-secret-1", "bearer-secret-2", "csrf-secret-3", "apikey-secret-4", "body-secret-5"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret))) << secret;
  }

  // A binary answer (an archive that may hold a key) is shown by its size only.
  Request zip;
  zip.url = srv.URL("/zip");
  auto z = s->Do(zip);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->body.size(), 21u);
  out = cap.Text();
  EXPECT_THAT(out, HasSubstr("Content-Type: application/zip\n[21 bytes of binary body not shown]\n"));
  EXPECT_THAT(out, Not(HasSubstr("private-key-bytes")));

  s->SetTrace(false);
  LogCapture quiet;
  ASSERT_TRUE(s->Do(cookie).ok());
  EXPECT_EQ(quiet.Text(), "");
}

TEST(HttpRetry, RefusedConnectionRetriedWithBackoff) {
  auto s = newSession();
  s->SetRetryCount(3);
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/x";
  LogCapture cap;
  auto start = std::chrono::steady_clock::now();
  auto r = s->Do(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("POST " + req.url + ": "));
  // Waits of 100 ms, 100-200 ms and 200-400 ms between the four attempts.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // loose: a loaded machine is slow
  std::string out = cap.Text();
  EXPECT_EQ(CountOf(out, " WARN "), 3) << out;
  EXPECT_EQ(CountOf(out, " ERROR "), 1) << out;
}

TEST(HttpRetry, EveryAttemptReachesTheServerAndNoRetryMeansOneQuietAttempt) {
  // A listener that accepts and hangs up at once: each attempt is one connection.
  const Listener listener = ListenLoopback(16);
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) break;
      if (!stop) ++accepted;
      close(c);
    }
  });
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";

  auto s = newSession();
  Request req;
  req.url = url;
  {
    LogCapture cap;
    EXPECT_FALSE(s->Do(req).ok());
    EXPECT_EQ(cap.Text(), "");
  }
  EXPECT_EQ(accepted, 1);
  s->SetRetryCount(2);
  EXPECT_FALSE(s->Do(req).ok());
  EXPECT_EQ(accepted, 4);

  stop = true;
  shutdown(fd, SHUT_RDWR);
  close(fd);
  acceptor.join();
}

TEST(HttpRetry, BackoffBounds) {
  struct Case {
    int k;
    long lo, hi;
  } cases[] = {{0, 100, 100}, {1, 100, 200}, {2, 200, 400}, {3, 400, 800},
               {4, 800, 1600}, {5, 1000, 2000}, {30, 1000, 2000}, {1000, 1000, 2000}};
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      long ms = Backoff(c.k).count();
      ASSERT_GE(ms, c.lo) << c.k;
      ASSERT_LE(ms, c.hi) << c.k;
    }
  }
}

TEST(HttpContentType, IsJSON) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {{"application/json", true},
               {"application/json; charset=utf-8", true},
               {"Application/JSON", true},
               {"application/problem+json", true},
               {"text/json", true},
               {"application/vnd.api+json;v=1", true},
               {"text/html", false},
               {"application/zip", false},
               {"", false},
               {"json", false},
               {"image/json", false}};
  for (const auto& c : cases) EXPECT_EQ(IsJSONContentType(c.type), c.json) << c.type;
}

TEST(HttpTrace, MaskHeaderBlock) {
  EXPECT_EQ(MaskHeaderBlock("GET / HTTP/1.1\r\nHost: h\r\nauthorization: t\r\nCookie: a=b; c=d\r\n"
                            "X-Api-Key: k\r\nRequestVerificationToken;\r\nAccept: x\r\n\r\n"),
            "GET / HTTP/1.1\nHost: h\nauthorization: <masked>\nCookie: <masked>\n"
            "X-Api-Key: <masked>\nRequestVerificationToken: <masked>\nAccept: x\n");
  EXPECT_EQ(MaskHeaderBlock("Set-Cookie: sid=1; Path=/\r\n"), "Set-Cookie: <masked>\n");
  EXPECT_EQ(MaskHeaderBlock("X-Cookie-Note: fine\r\n"), "X-Cookie-Note: fine\n");
}

TEST(HttpTrace, MaskJSONFields) {
  const std::vector<std::string> fields = {"revocationCode"};
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"revocationCode":"s3cret","serial":"01"})", R"({"revocationCode":"<masked>","serial":"01"})"},
      {R"([{"orders":[{"revocationCode":"x"}]}])", R"([{"orders":[{"revocationCode":"<masked>"}]}])"},
      {R"({"revocationCode":null, "serial":"01"})", R"({"revocationCode":null, "serial":"01"})"},
      {R"({"serial":"01"})", R"({"serial":"01"})"},
      {"not json revocationCode", "not json revocationCode"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskJSONFields(c.body, fields), c.want) << c.body;
  EXPECT_EQ(MaskJSONFields(R"({"revocationCode":"s"})", {}), R"({"revocationCode":"s"})");
  const std::string deep = std::string(2000, '[') + R"({"revocationCode":"s"})" + std::string(2000, ']');
  EXPECT_EQ(MaskJSONFields(deep, fields), "[body not shown: JSON nests deeper than 128]");
}

// RFC 9112 section 5.2: an obsolete folded header goes on in lines that start with white
// space; the rest of a secret header's value is masked as well.
TEST(HttpTrace, FoldedSecretHeaderIsMaskedWhole) {
  const Listener listener = ListenLoopback(1);
  ASSERT_GE(listener.fd, 0);
  const int fd = listener.fd;
  std::thread server([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n  sid=folded-secret-9\r\n\tmore-secret-10\r\n"
        "X-Plain: shown\r\n continued-shown\r\nContent-Type: text/plain\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    send(c, answer.data(), answer.size(), 0);
    close(c);
  });

  auto s = newSession();
  s->SetTrace(true);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  LogCapture cap;
  auto r = s->Do(req);
  server.join();
  close(fd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string out = cap.Text();
  EXPECT_THAT(out, HasSubstr("Set-Cookie: <masked>\n"));
  EXPECT_THAT(out, HasSubstr("X-Plain: shown\n continued-shown\n"));
  EXPECT_THAT(out, Not(HasSubstr("folded-secret-9")));
  EXPECT_THAT(out, Not(HasSubstr("more-secret-10")));

  EXPECT_EQ(MaskHeaderBlock("Cookie: a=1;\r\n b=2\r\nHost: h\r\n c\r\n"),
            "Cookie: <masked>\n <masked>\nHost: h\n c\n");
}

// --- HTTPS with a throwaway certificate -------------------------------------------------

// Writes a self-signed certificate for subjectAltName `san` and its key under `dir`.
void makeCert(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  tls::EvpPkeyPtr key = testsupport::NewECKey();
  ASSERT_TRUE(key);
  tls::X509Ptr cert = testsupport::MakeSelfSigned(
      key.get(),
      {.commonName = "zavrin test", .notBefore = -60, .subjectAltName = san, .ca = true});
  ASSERT_TRUE(cert);
  FILE* f = std::fopen((dir / (name + ".crt")).c_str(), "w");
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen((dir / (name + ".key")).c_str(), "w");
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

class HttpsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavrin-http-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    makeCert(dir, "good", "DNS:localhost,IP:127.0.0.1");
    makeCert(dir, "other", "DNS:localhost,IP:127.0.0.1");
    makeCert(dir, "wronghost", "DNS:other.example");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // GET / on an HTTPS server presenting certificate `name`, trusting what the environment says.
  Result<Response> fetch(const std::string& name) {
    Running<httplib::SSLServer> srv((dir / (name + ".crt")).c_str(), (dir / (name + ".key")).c_str());
    srv.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    srv.Start();
    auto s = newSession(tls::SystemTrustStore());
    Request req;
    req.url = srv.URL("/", "https");
    return s->Do(req);
  }

  std::filesystem::path dir;
};

TEST_F(HttpsSession, TrustsSSLCertFileAndRefusesUntrustedOrWrongHost) {
  setenv("SSL_CERT_FILE", (dir / "good.crt").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  auto ok = fetch("good");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");

  auto untrusted = fetch("other");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().message(), HasSubstr("SSL certificate problem"));

  setenv("SSL_CERT_FILE", (dir / "wronghost.crt").c_str(), 1);
  auto wrongHost = fetch("wronghost");
  ASSERT_FALSE(wrongHost.ok());
  EXPECT_THAT(wrongHost.error().message(), HasSubstr("matches target host name"));
}

TEST_F(HttpsSession, UnreadableSSLCertFileFailsTheRequestNamingIt) {
  setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  auto r = fetch("good");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              HasSubstr("cannot load trusted certificates from " + (dir / "missing.pem").string()));
}

TEST_F(HttpsSession, TrustsSSLCertDirAlone) {
  // The OpenSSL layout: each root under "<subject hash>.0" (what `openssl rehash` links).
  std::filesystem::create_directory(dir / "roots");
  FILE* f = std::fopen((dir / "good.crt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  tls::X509Ptr root(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ASSERT_TRUE(root);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root.get()));
  std::filesystem::copy_file(dir / "good.crt", dir / "roots" / hashed);
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", (dir / "roots").c_str(), 1);
  auto ok = fetch("good");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(fetch("other").ok());
}

TEST(TrustStore, EnvironmentReplacesSystemStore) {
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", "", 1);
  EXPECT_TRUE(tls::SystemTrustStore().IsSystemDefault());
  setenv("SSL_CERT_DIR", "/some/dir", 1);
  auto t = tls::SystemTrustStore();
  EXPECT_FALSE(t.IsSystemDefault());
  EXPECT_EQ(t.caFile, "");
  EXPECT_EQ(t.caDir, "/some/dir");
  setenv("SSL_CERT_FILE", "/some/file.pem", 1);
  EXPECT_EQ(tls::SystemTrustStore().caFile, "/some/file.pem");
}

}  // namespace
}  // namespace zavrin::http
