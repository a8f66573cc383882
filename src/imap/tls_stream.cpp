#include "imap/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/handle.h"
#include "imap/connect.h"
#include "log/log.h"
#include "tls/tls.h"

namespace zavrin::imap {

namespace {

using Clock = std::chrono::steady_clock;
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;

// The socket under the TLS layer. It sends with MSG_NOSIGNAL, so that a write to a connection
// the server has closed fails with EPIPE instead of raising SIGPIPE, which would end the
// process (OpenSSL's own socket BIO writes with write(2)). The socket is non-blocking: a read
// or write that would block asks the caller to wait (the retry flags) and try again.
int socketFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int socketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(socketFd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(socketFd(bio), data, static_cast<size_t>(size), 0);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long socketCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, never freed: OpenSSL keeps using a method for as long as a BIO of it lives.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "imap socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, socketWrite);
      BIO_meth_set_read(m, socketRead);
      BIO_meth_set_ctrl(m, socketCtrl);
      BIO_meth_set_create(m, socketCreate);
    }
    return m;
  }();
  return method;
}

// Waits until `fd` is ready for what the TLS layer asked (`err`: SSL_ERROR_WANT_READ or
// _WRITE), at most until `deadline`; false when the wait timed out or failed.
bool waitFor(int fd, int err, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SslCtxPtr context, SslPtr ssl)
      : fd_(fd), context_(std::move(context)), ssl_(std::move(ssl)) {}
  ~TlsStream() override {
    // The close alert, sent once without waiting for the server's; MSG_NOSIGNAL keeps a closed
    // connection from raising SIGPIPE here too.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    ssl_.reset();
    close(fd_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  ssize_t Read(char* buffer, std::size_t size, Clock::time_point deadline) override {
    for (;;) {
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return n;
      const int err = SSL_get_error(ssl_.get(), n);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
          !waitFor(fd_, err, deadline)) {
        return -1;
      }
    }
  }

  bool Write(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      const int n = SSL_write(ssl_.get(), data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), n);
      ERR_clear_error();
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
          !waitFor(fd_, err, deadline)) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  SslCtxPtr context_;
  SslPtr ssl_;
};

// The failure of a handshake whose certificate check failed, in the words the check uses.
std::string certificateFailure(long code, const std::string& host) {
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "the certificate is not valid for " + host;
  }
  return std::string("certificate verify failed: ") +
         X509_verify_cert_error_string(static_cast<int>(code));
}

}  // namespace

bool IsIPAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<Transport> OpenTransport(const std::string& host, int port, const TransportBounds& bounds) {
  const std::string peer = Address(host, port);
  Result<tls::X509Store> store = tls::LoadStore(tls::SystemTrustStore());
  if (!store) return Error("certificate of " + peer + ": " + store.error().message());

  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    ERR_clear_error();
    return Error("TLS set-up for " + peer + " failed");
  }
  SSL_CTX_set1_cert_store(context.get(), store->get());  // shared: one more reference
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // A server that drops the connection without a close alert ends the stream all the same.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  SslPtr ssl(SSL_new(context.get()));
  const bool literal = IsIPAddress(host);
  bool ready = ssl != nullptr;
  if (ready && literal) {
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else if (ready) {
    // RFC 6066 section 3: a server name only for a name, never for an address literal. A name
    // in the subject's common name alone does not count (as for HTTPS).
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    ready = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  const BIO_METHOD* method = socketMethod();
  BIO* bio = ready && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return Error("TLS set-up for " + peer + " failed");
  }

  Result<int> fd = ConnectTCP(host, port, bounds.connectTimeout);
  if (!fd) {
    BIO_free(bio);
    return std::move(fd).error();
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*fd)));
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here on
  SSL_set_connect_state(ssl.get());

  const auto deadline = Clock::now() + bounds.connectTimeout;
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    ERR_clear_error();
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) {
      ssl.reset();
      close(*fd);
      return Error("certificate of " + peer + ": " + certificateFailure(verified, host));
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (waitFor(*fd, err, deadline)) continue;
      ssl.reset();
      close(*fd);
      if (Clock::now() >= deadline) {
        return Error("TLS handshake with " + peer + " not finished within " +
                     log::Value(bounds.connectTimeout).text());
      }
      return Error("TLS handshake with " + peer + " failed");
    }
    ssl.reset();
    close(*fd);
    return Error("TLS handshake with " + peer + " failed");
  }
  return Transport{std::make_unique<TlsStream>(*fd, std::move(context), std::move(ssl)), bounds};
}

}  // namespace zavrin::imap
