/*
 * Runs a test's handler against real loopback sockets: one thread accepts, and a new thread per
 * connection does the optional TLS handshake, calls the handler and closes the socket. What a
 * handler reads passes through Connection::read, which also adds it to the shared record. The stop
 * flag, the descriptor list and the thread list change under one mutex, so the destructor can wake
 * blocked handlers and join them without missing a late connection. HTTPAnswer and Redirect build
 * reply texts for Send.
 */
#include "support/hostile_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "base/strings.h"
#include "support/net.h"

namespace zavrin::testsupport {

namespace {

// 16 MiB, the cap on the body length ReadRequest takes from a Content-Length header.
constexpr size_t kMaxRequestBody = 16 << 20;

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    default: return "Status";
  }
}

}  // namespace

HostileServer::HostileServer(Handler handler, const Options& options)
    : handler_(std::move(handler)), handshake_(options.handshake) {
  // TLS writes go through write(2), which raises SIGPIPE once a client has hung up.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.certificate != nullptr) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), options.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), options.key) != 1) {
      // Leaves listen_fd_ at -1, so ok() is false and no thread has started.
      return;
    }
  }
  const Listener l = ListenLoopback(64);
  listen_fd_ = l.fd;
  port_ = l.port;
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
  {
    // Set under the lock, so that no handler checks it and then misses the wake-up below.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    // shutdown wakes a thread blocked on the socket but keeps the descriptor number taken; serve()
    // closes it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before threads_ is taken, as acceptLoop may still be adding to it.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Swapped out so that the joins run without mu_: serve() locks it at its end, and joining
    // under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HostileServer::URL(const std::string& path) const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HostileServer::Received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void HostileServer::record(const char* data, size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  received_.append(data, n);
}

void HostileServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> g(mu_);
    // Checked again under the lock: a connection accepted just before the stop is not yet in fds_,
    // so the destructor's shutdown would miss it and its handler could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostileServer::serve(int fd) {
  // Stays null for plain TCP or with the handshake off, which makes Connection use the bare
  // socket.
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
  bool ready = true;
  if (ctx_ && handshake_) {
    ssl.reset(SSL_new(ctx_.get()));
    ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  if (ready) {
    Connection c(this, fd, ssl.get());
    handler_(c);
    if (ssl) SSL_shutdown(ssl.get());
  }
  ssl.reset();
  std::lock_guard<std::mutex> g(mu_);
  // Removed and closed under one lock, so the destructor cannot shut down a number the system has
  // already given to another socket.
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

long HostileServer::Connection::read(char* buf, size_t n) {
  if (server_->stopping_) return -1;
  long got = ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n))
                             : static_cast<long>(::recv(fd_, buf, n, 0));
  if (got > 0) server_->record(buf, static_cast<size_t>(got));
  return got;
}

RawRequest HostileServer::Connection::ReadRequest() {
  RawRequest r;
  char buf[65536];
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    const long n = read(buf, sizeof buf);
    if (n <= 0) return r;
    pending_.append(buf, static_cast<size_t>(n));
  }
  // Keeps the last header's CRLF and drops the blank line: for "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
  // end is 23, head gets 25 bytes and 27 leave pending_.
  r.head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  const size_t sp1 = r.head.find(' ');
  const size_t sp2 = r.head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return r;
  r.method = r.head.substr(0, sp1);
  r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  const std::string head = AsciiLower(r.head);
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:". strtoul skips the spaces after it and yields 0
    // when no number follows.
    length = std::min<size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10), kMaxRequestBody);
  }
  while (pending_.size() < length) {
    const long n = read(buf, sizeof buf);
    if (n <= 0) return r;
    pending_.append(buf, static_cast<size_t>(n));
  }
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  // Reached once the body is complete too; a connection that ends inside the body returns with ok
  // false and head, method and path filled.
  r.ok = true;
  return r;
}

bool HostileServer::Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_->stopping_) return false;
    const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                   : static_cast<long>(::send(fd_, bytes.data(), bytes.size(),
                                                              MSG_NOSIGNAL));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HostileServer::Connection::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(server_->mu_);
  // wait_for returns the predicate's value, so a spurious wake-up does not end the sleep early and
  // a stop set beforehand returns at once.
  return !server_->stopped_.wait_for(g, d, [this] { return server_->stopping_.load(); });
}

void HostileServer::Connection::WaitForStop() {
  std::unique_lock<std::mutex> g(server_->mu_);
  server_->stopped_.wait(g, [this] { return server_->stopping_.load(); });
}

std::string HTTPAnswer(int status, std::string_view contentType, std::string_view body,
                       std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string Redirect(int status, std::string_view location) {
  return HTTPAnswer(status, "text/plain", "moved",
                    "Location: " + std::string(location) + "\r\n");
}

}  // namespace zavrin::testsupport
