// A loopback server over raw sockets that plays a broken or hostile peer for tests: plain TCP or
// TLS, each connection handed to the test's handler on a thread of its own, everything received
// recorded. Stopping it (destruction) wakes every handler that waits, reads or sends.
// Thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zavrin::testsupport {

// One HTTP request as the server read it.
struct RawRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers, CRLF endings
  std::string body;  // as long as Content-Length says (chunked bodies are not read)
  bool ok = false;   // a whole head arrived
};

class HostileServer {
 public:
  // What a handler works with: one accepted connection (after the TLS handshake when the server
  // speaks TLS and `handshake` is on).
  class Connection {
   public:
    // Reads one request head and the body its Content-Length announces (at most 16 MiB).
    RawRequest ReadRequest();
    // Sends all of `bytes`; false once the peer is gone or the server stops.
    bool Send(std::string_view bytes);
    // Waits `d`; false when the server stops meanwhile.
    bool Sleep(std::chrono::milliseconds d);
    // Waits until the server stops (a peer that never answers).
    void WaitForStop();

   private:
    friend class HostileServer;
    Connection(HostileServer* server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    long read(char* buf, size_t n);
    HostileServer* server_;
    int fd_;
    SSL* ssl_;
    std::string pending_;  // bytes read past the last request
  };
  using Handler = std::function<void(Connection&)>;

  struct Options {
    // Not null: the server speaks TLS with this certificate and key (references are taken).
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // With TLS: run the handshake before the handler (off: the handler gets the raw socket and
    // the client's handshake never completes unless the handler answers it).
    bool handshake = true;
  };

  explicit HostileServer(Handler handler) : HostileServer(std::move(handler), Options{}) {}
  HostileServer(Handler handler, const Options& options);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with TLS.
  std::string URL(const std::string& path = "") const;
  // Connections accepted so far.
  int Connections() const { return connections_; }
  // Every byte received on every connection so far (decrypted with TLS).
  std::string Received();

 private:
  void acceptLoop();
  void serve(int fd);
  void record(const char* data, size_t n);

  Handler handler_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};
  bool handshake_ = true;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards what follows
  std::condition_variable stopped_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::string received_;
  std::thread acceptor_;
};

// The common answers of a hostile peer, as raw HTTP/1.1 texts with "Connection: close".
// `extraHeaders` lines each end in CRLF.
std::string HTTPAnswer(int status, std::string_view contentType, std::string_view body,
                       std::string_view extraHeaders = "");
std::string Redirect(int status, std::string_view location);

}  // namespace zavrin::testsupport
