// What the session's connections cost the process: descriptors held while requests are in
// flight, and TLS sessions resumed by later connections to the same server.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/hostile_server.h"
#include "support/net.h"
#include "support/openssl.h"

namespace zavrin::http {
namespace {

using testsupport::HostileServer;
using testsupport::HTTPAnswer;
using Conn = HostileServer::Connection;

// A throwaway TLS identity for 127.0.0.1 and a trust store naming it.
struct Identity {
  Identity() {
    key = testsupport::NewECKey();
    cert = testsupport::MakeSelfSigned(
        key.get(), {.commonName = "127.0.0.1", .notBefore = -60, .subjectAltName = "IP:127.0.0.1",
                    .ca = true});
    char tmpl[] = "/tmp/zavrin-connection-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "root.pem") << testsupport::PemOf(cert.get());
  }
  ~Identity() { std::filesystem::remove_all(dir); }
  tls::TrustStore trust() const { return {(dir / "root.pem").string(), ""}; }
  tls::EvpPkeyPtr key;
  tls::X509Ptr cert;
  std::filesystem::path dir;
};

std::unique_ptr<Session> newSession(const tls::TrustStore& trust) {
  auto s = NewSession(trust);
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (!s) return nullptr;
  return std::move(s).value();
}

int localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

// The open descriptors of this process but those of the loopback server on `serverPort`
// (its listening socket and the connections it accepted).
int clientDescriptors(int serverPort) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    if (localPort(fd) == serverPort) continue;
    ++n;
  }
  closedir(d);
  return n;
}

// Requests that a loopback TLS server holds open until released: while they wait, the process
// holds one descriptor per request (its socket) and nothing else; once answered, none.
TEST(HttpConnections, OneDescriptorPerRequestInFlight) {
  Identity id;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  HostileServer server(
      [&](Conn& c) {
        if (!c.ReadRequest().ok) return;
        std::unique_lock<std::mutex> g(mu);
        ++arrived;
        cv.notify_all();
        // Bounded: a test that fails to release its requests still ends.
        cv.wait_for(g, std::chrono::seconds(30), [&] { return released; });
        g.unlock();
        c.Send(HTTPAnswer(200, "text/plain", "ok"));
      },
      HostileServer::Options{id.cert.get(), id.key.get(), true});
  ASSERT_TRUE(server.ok());
  auto s = newSession(id.trust());
  ASSERT_NE(s, nullptr);

  const int before = clientDescriptors(server.port());
  for (int inFlight : {1, 4}) {
    SCOPED_TRACE(std::to_string(inFlight) + " in flight");
    {
      std::lock_guard<std::mutex> g(mu);
      arrived = 0;
      released = false;
    }
    std::vector<long> status(inFlight, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < inFlight; ++i) {
      clients.emplace_back([&, i] {
        Request r;
        r.url = server.URL("/held");
        auto answer = s->Do(r);
        if (answer) status[i] = answer->status;
      });
    }
    bool all = false;
    {
      std::unique_lock<std::mutex> g(mu);
      all = cv.wait_for(g, std::chrono::seconds(30), [&] { return arrived == inFlight; });
    }
    EXPECT_TRUE(all) << "the requests did not reach the server";
    if (all) {
      EXPECT_EQ(clientDescriptors(server.port()), before + inFlight);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      released = true;
    }
    cv.notify_all();
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, std::vector<long>(inFlight, 200));
    EXPECT_EQ(clientDescriptors(server.port()), before);
  }
}

// A loopback HTTPS server that answers one request per connection, one connection after
// another, and notes for each whether its handshake resumed an earlier TLS session.
class ResumingServer {
 public:
  ResumingServer(X509* cert, EVP_PKEY* key) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      return;
    }
    const testsupport::Listener l = testsupport::ListenLoopback(16);
    fd_ = l.fd;
    port_ = l.port;
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ResumingServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<bool> Resumed() {
    std::lock_guard<std::mutex> g(mu_);
    return resumed_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // shut down
      timeval limit{10, 0};  // a client that hangs cannot hold the test
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      if (ssl != nullptr && SSL_set_fd(ssl, c) == 1 && SSL_accept(ssl) == 1) {
        {
          std::lock_guard<std::mutex> g(mu_);
          resumed_.push_back(SSL_session_reused(ssl) == 1);
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = HTTPAnswer(200, "text/plain", "ok");
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

// The first connection of a session makes a full handshake; the later ones, each a connection
// of its own, resume its TLS session. Another session starts with none.
TEST(HttpConnections, LaterConnectionsResumeTheTLSSession) {
  Identity id;
  ResumingServer server(id.cert.get(), id.key.get());
  ASSERT_TRUE(server.ok());
  Request r;
  r.url = server.URL();
  for (int round = 0; round < 2; ++round) {
    auto s = newSession(id.trust());
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto answer = s->Do(r);
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(answer->status, 200);
    }
  }
  EXPECT_EQ(server.Resumed(), (std::vector<bool>{false, true, true, false, true, true}));
}

}  // namespace
}  // namespace zavrin::http
