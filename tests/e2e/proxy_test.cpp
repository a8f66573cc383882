// The real binary through an HTTPS proxy: HTTPS_PROXY sends every call to the CA through an HTTP
// CONNECT tunnel, and NO_PROXY names the hosts reached directly. The proxy is a small loopback
// CONNECT relay run by the test; the CA is zavrin-sandbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/sandbox_run.h"

namespace zavrin::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Accepts CONNECT requests on 127.0.0.1, records each request's target ("host:port"), and
// relays bytes both ways until either side closes. Every wait is bounded by a 100 ms poll that
// also checks for the stop.
class ConnectProxy {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. If a step
  // fails, port_ stays 0 and no thread starts; the fixture's SetUp checks for that.
  ConnectProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: once the acceptor is joined, relays_ can no longer grow and may be walked
  // here. The listener is closed last because the acceptor polls it until then.
  ~ConnectProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // Returns a copy made under the lock, since relay threads may still be adding targets.
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Also true on hangup or error, so that the read that follows reports the end of the connection.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }

  void acceptLoop() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { serve(client); });
    }
  }

  // Handles one connection on its own thread: reads up to the blank line that ends the request
  // head, connects to the target, answers 200 or 502, then relays bytes. Leaving the head loop
  // early, on a stop or a closed client, simply yields no valid request or a short one.
  void serve(int client) {
    std::string head;
    char buf[16384];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!readable(client)) continue;
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    std::string target;
    int upstream = -1;
    if (head.rfind("CONNECT ", 0) == 0) {
      target = head.substr(8, head.find(' ', 8) - 8);
      {
        std::lock_guard lock(mu_);
        // Recorded before the connection attempt, so a target that ends in a 502 is listed too;
        // the refusal test depends on it.
        targets_.push_back(target);
      }
      const size_t colon = target.rfind(':');
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
      // inet_pton takes numeric IPv4 addresses only. A host name leaves upstream at -1 and gets
      // the 502.
      if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr) == 1) {
        upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(upstream);
          upstream = -1;
        }
      }
    }
    // After the 200 the bytes are passed on unread, so the TLS session runs between zavrin and the
    // sandbox and the proxy needs no certificate.
    const std::string answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                             : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (write(client, answer.data(), answer.size()) < 0) {}
    while (upstream >= 0 && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        // 1 - i is the opposite side: bytes read from the client (0) go to upstream (1) and the
        // other way round. A short write counts as closed, because the rest of the bytes would be
        // lost.
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread only, until it is joined
  std::mutex mu_;
  std::vector<std::string> targets_;
};

// The sandbox is shared by the suite, but GoogleTest builds a new fixture for each test, so each
// starts with its own proxy and an empty target list.
class ProxyTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  void SetUp() override {
    SandboxRunTest::SetUp();
    ASSERT_GT(proxy_.port(), 0);
    sandbox_->SetFault(Rule("/cm/v1/admin/enterprises",
                            {{"json", nlohmann::json::parse(R"([{"organizationId":"42"}])")}}));
    // The http scheme applies to the leg to the proxy only; the calls inside the tunnel are still
    // HTTPS.
    env_["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy_.port());
  }
  std::string sandboxHostPort() const { return sandbox_->base_url().substr(std::string("https://").size()); }

  ConnectProxy proxy_;
};

// Needs both checks: the target list shows that the tunnel was used, and the sandbox's history
// shows that the request came out at its far end.
TEST_F(ProxyTest, HttpsProxyCarriesTheCallsThroughATunnel) {
  RunResult r = Zavrin({"org-ids", "--api-key", "proxy-test-key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_THAT(proxy_.targets(), ElementsAre(sandboxHostPort()));
  EXPECT_THAT(Paths(), ElementsAre("/cm/v1/admin/enterprises"));
}

// Tries an exact address, a list and the wildcard while HTTPS_PROXY stays set. The target list is
// checked once after the loop, so a tunnel opened in any of the three runs fails the test.
TEST_F(ProxyTest, NoProxyNamesTheHostsReachedDirectly) {
  for (const char* noProxy : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
    SCOPED_TRACE(noProxy);
    env_["NO_PROXY"] = noProxy;
    RunResult r = Zavrin({"org-ids", "--api-key", "proxy-test-key"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
  }
  EXPECT_THAT(proxy_.targets(), IsEmpty());
}

TEST_F(ProxyTest, AProxyThatRefusesTheTunnelFailsTheRun) {
  // The proxy answers 502 for a target it cannot reach: zavrin must not go around it.
  env_["ZAVRIN_BASE_URL"] = "https://127.0.0.1:1";
  RunResult r = Zavrin({"org-ids", "--api-key", "proxy-test-key"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The recorded target shows that the run did ask the proxy, so the failure is not one from
  // before the connection.
  EXPECT_THAT(proxy_.targets(), ElementsAre("127.0.0.1:1"));
}

}  // namespace
}  // namespace zavrin::e2e
