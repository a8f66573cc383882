#include "imap/transport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "imap/verify.h"
#include "log/log.h"

namespace zavrin::imap {

namespace {

using Clock = std::chrono::steady_clock;

std::string address(const std::string& host, int port) { return host + ":" + std::to_string(port); }

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One TCP connection within `limit`, trying each address of the host in turn. The name look-up
// itself is the system resolver's and bounded by its own settings.
Result<int> connectTCP(const std::string& host, int port, std::chrono::seconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return Error("connect to " + address(host, port) + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  const auto deadline = Clock::now() + limit;
  std::string reason = "no address";
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0) {
          err = errno;
        } else {
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == ETIMEDOUT && Clock::now() >= deadline) {
      close(fd);
      return Error("TCP connection to " + address(host, port) + " not established within " +
                   log::Value(limit).text());
    }
    if (err == 0) {
      // libetpan's TLS layer expects a blocking socket and waits with its own timeout.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
    reason = std::strerror(err);
    if (Clock::now() >= deadline) break;
  }
  return Error("connect to " + address(host, port) + ": " + reason);
}

// Writing to a connection the server has closed raises SIGPIPE, which would end the process;
// the TLS layer sends without MSG_NOSIGNAL. This blocks SIGPIPE in the calling thread for one
// write or close and discards the one that write raised, leaving the process's signal
// disposition alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// The driver state of our stream layer over libetpan's TLS stream.
struct BoundedLow {
  mailstream_low* inner = nullptr;
  TransportBounds bounds;
  ResponseBounds response{0};
  std::shared_ptr<StreamVerdict> verdict;
  // The low-speed span: since when, and how many bytes arrived in it.
  Clock::time_point spanStart = Clock::now();
  std::size_t spanBytes = 0;
};

BoundedLow* stateOf(mailstream_low* s) { return static_cast<BoundedLow*>(s->data); }

// A span is slow once it has lasted lowSpeedTime with fewer bytes than the rate asks for.
bool spanIsSlow(const BoundedLow& b, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - b.spanStart).count();
  return elapsed >= static_cast<double>(b.bounds.lowSpeedTime.count()) &&
         static_cast<double>(b.spanBytes) <
             elapsed * static_cast<double>(b.bounds.lowSpeedBytesPerSecond);
}

void setSlowFailure(BoundedLow& b) {
  b.verdict->failure = "connection stalled: less than " +
                       std::to_string(b.bounds.lowSpeedBytesPerSecond) + " bytes per second for " +
                       log::Value(b.bounds.lowSpeedTime).text();
}

ssize_t readWithin(mailstream_low* s, void* buf, size_t count) {
  BoundedLow& b = *stateOf(s);
  if (!b.verdict->failure.empty()) return -1;
  // The inner read waits at most until the span would count as slow.
  const auto now = Clock::now();
  const auto spanEnd = b.spanStart + b.bounds.lowSpeedTime;
  const auto left = std::chrono::ceil<std::chrono::seconds>(spanEnd - now);
  mailstream_low_set_timeout(b.inner, static_cast<time_t>(std::max<long>(1, left.count())));
  const ssize_t n = b.inner->driver->mailstream_read(b.inner, buf, count);
  const auto after = Clock::now();
  if (n < 0) {
    if (after >= spanEnd) setSlowFailure(b);
    return n;
  }
  // The server closed the connection. libetpan reads again after an end of stream inside a
  // literal, for ever: report the end as a failure, which every reader of the stream stops on.
  if (n == 0) return -1;
  b.spanBytes += static_cast<size_t>(n);
  const double elapsed = std::chrono::duration<double>(after - b.spanStart).count();
  if (static_cast<double>(b.spanBytes) >=
      elapsed * static_cast<double>(b.bounds.lowSpeedBytesPerSecond)) {
    b.spanStart = after;  // fast enough so far: a new span starts
    b.spanBytes = 0;
  } else if (spanIsSlow(b, after)) {
    setSlowFailure(b);
    return -1;
  }
  std::string failure =
      b.response.Feed(std::string_view(static_cast<const char*>(buf), static_cast<size_t>(n)));
  if (!failure.empty()) {
    b.verdict->failure = std::move(failure);
    return -1;
  }
  return n;
}

// libetpan calls the driver from C, so no exception may leave it: a failure to build a text
// (out of memory) fails the read.
ssize_t boundedRead(mailstream_low* s, void* buf, size_t count) {
  try {
    return readWithin(s, buf, count);
  } catch (...) {
    return -1;
  }
}

ssize_t boundedWrite(mailstream_low* s, const void* buf, size_t count) {
  BoundedLow& b = *stateOf(s);
  // A command starts a new wait for the server: the time the reader spent between commands
  // (its pauses) is not the server's.
  b.spanStart = Clock::now();
  b.spanBytes = 0;
  b.response.NewCommand();
  mailstream_low_set_timeout(b.inner,
                             static_cast<time_t>(std::max<long>(1, b.bounds.lowSpeedTime.count())));
  SigpipeGuard guard;
  return b.inner->driver->mailstream_write(b.inner, buf, count);
}

int boundedClose(mailstream_low* s) {
  SigpipeGuard guard;  // the TLS close alert is a write too
  return mailstream_low_close(stateOf(s)->inner);
}
int boundedFd(mailstream_low* s) { return mailstream_low_get_fd(stateOf(s)->inner); }
void boundedFree(mailstream_low* s) {
  BoundedLow* b = stateOf(s);
  mailstream_low_free(b->inner);
  delete b;
  s->data = nullptr;
  free(s);  // what mailstream_low_free does after the driver's own free
}
void boundedCancel(mailstream_low* s) { mailstream_low_cancel(stateOf(s)->inner); }
struct mailstream_cancel* boundedGetCancel(mailstream_low* s) {
  return mailstream_low_get_cancel(stateOf(s)->inner);
}
carray* boundedChain(mailstream_low* s) {
  return mailstream_low_get_certificate_chain(stateOf(s)->inner);
}
int noIdle(mailstream_low*) { return -1; }

mailstream_low_driver kBoundedDriver = {
    boundedRead,      boundedWrite, boundedClose, boundedFd, boundedFree, boundedCancel,
    boundedGetCancel, boundedChain, noIdle,       noIdle,    noIdle,
};

struct SNI {
  std::string host;
};

// Called by libetpan before the handshake; no exception may leave it.
void setServerName(mailstream_ssl_context* context, void* data) {
  auto* sni = static_cast<SNI*>(data);
  if (!sni->host.empty()) mailstream_ssl_set_server_name(context, sni->host.data());
}

}  // namespace

// libetpan reports a failed TLS handshake, read or write by calling GnuTLS's gnutls_perror,
// which writes "GnuTLS error: ..." to standard error past our log. This definition takes its
// place in the program: a symbol the executable defines comes first in the dynamic lookup, so
// libetpan's call lands here. The failure itself reaches the caller as our own error (a failed
// handshake, a lost connection), so the line goes to the log at DEBUG, below the threshold.
// GnuTLS's text is looked up where the dynamic linker has it, so that nothing links GnuTLS for
// it. No exception may leave it: libetpan calls it from C.
extern "C" void gnutls_perror(int error) {
  try {
    using StrError = const char* (*)(int);
    static const auto gnutlsText =
        reinterpret_cast<StrError>(dlsym(RTLD_DEFAULT, "gnutls_strerror"));
    const char* text = gnutlsText != nullptr ? gnutlsText(error) : nullptr;
    log::Debug("GnuTLS error",
               {{"error", text != nullptr ? std::string(text) : std::to_string(error)}});
  } catch (...) {
  }
}

void ResponseBounds::trackHead(char c) {
  const bool blank = c == ' ' || c == '\t';
  switch (head_) {
    case Head::kLead:
      if (blank) return;
      head_ = Head::kFirst;
      word_.clear();
      [[fallthrough]];
    case Head::kFirst:
      if (!blank && c != '\r') {
        if (word_.size() < 8) word_ += c;
        return;
      }
      untagged_ = word_ == "*";
      if (untagged_) ++untaggedCount_;
      head_ = Head::kGap;
      return;
    case Head::kGap:
      if (blank) return;
      head_ = Head::kSecond;
      word_.clear();
      [[fallthrough]];
    case Head::kSecond:
      if (!blank && c != '\r' && c != '[' && c != '(' && c != '{' && c != '"') {
        if (word_.size() < 8) word_ += c;
        return;
      }
      status_ = false;
      for (const char* keyword : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
        status_ = status_ || EqualFold(word_, keyword);
      }
      search_ = untagged_ && EqualFold(word_, "SEARCH");
      head_ = Head::kDone;
      return;
    case Head::kDone:
      return;
  }
}

bool ResponseBounds::literalMayFollow() const {
  return untagged_ && head_ == Head::kDone && !status_;
}

std::string ResponseBounds::Feed(std::string_view data) {
  const auto tooLarge = [this] {
    return "the server sent a literal larger than " + std::to_string(max_) + " bytes";
  };
  const auto malformed = [] {
    return std::string("the server sent a literal announcement other than {N} at a line's end");
  };
  const auto misplaced = [] {
    return std::string("the server sent a literal outside an untagged data response");
  };
  const auto openQuote = [] {
    return std::string("the server sent a quoted string that does not end on its line");
  };
  const auto answerTooLarge = [this] {
    return "the server sent more than " + std::to_string(totals_.maxBytes) +
           " bytes in answer to one command";
  };
  responseBytes_ += data.size();
  if (responseBytes_ > totals_.maxBytes) return answerTooLarge();
  for (size_t i = 0; i < data.size();) {
    if (literalLeft_ > 0) {
      const size_t take = std::min(literalLeft_, data.size() - i);
      literalLeft_ -= take;
      i += take;
      continue;
    }
    const char c = data[i++];
    if (state_ == State::kClosed && c != '\r') return malformed();
    if (state_ == State::kClosedCR) {
      if (c != '\n') return malformed();
      // The content follows; the response line goes on after it.
      literalLeft_ = literalSize_;
      state_ = State::kText;
      lineBytes_ = 0;
      continue;
    }
    if ((c == '\r' || c == '\n') && (state_ == State::kQuoted || state_ == State::kQuotedEscape)) {
      // The parser would read on past the line break as part of the string; this scan would not.
      return openQuote();
    }
    if (c == '\n') {
      state_ = State::kText;
      lineBytes_ = 0;
      head_ = Head::kLead;
      untagged_ = status_ = search_ = afterBlank_ = false;
      continue;
    }
    if (++lineBytes_ > max_) {
      return "the server sent a line longer than " + std::to_string(max_) + " bytes";
    }
    switch (state_) {
      case State::kQuoted:
        if (c == '"') state_ = State::kText;
        if (c == '\\') state_ = State::kQuotedEscape;
        continue;
      case State::kQuotedEscape:
        state_ = State::kQuoted;
        continue;
      case State::kClosed:
        state_ = State::kClosedCR;  // c is the CR
        continue;
      default:
        break;
    }
    trackHead(c);
    if (untaggedCount_ > totals_.maxUntagged) {
      return "the server sent more than " + std::to_string(totals_.maxUntagged) +
             " untagged responses in answer to one command";
    }
    // A SEARCH result is a number after a blank; libetpan keeps each in a list node of its own.
    if (search_ && head_ == Head::kDone && afterBlank_ && c >= '0' && c <= '9' &&
        ++searchResults_ > totals_.maxSearchResults) {
      return "the server sent more than " + std::to_string(totals_.maxSearchResults) +
             " SEARCH results";
    }
    afterBlank_ = c == ' ';
    const bool inBraces = state_ == State::kOpen || state_ == State::kDigits;
    if (c == '"') {
      state_ = State::kQuoted;
    } else if (c == '{') {
      state_ = State::kOpen;
      literalSize_ = 0;
      sizeTooLarge_ = false;
      oddAnnouncement_ = false;
    } else if (c >= '0' && c <= '9' && inBraces) {
      state_ = State::kDigits;
      if (literalSize_ > (max_ + 1) / 10 + 1)
        sizeTooLarge_ = true;
      else
        literalSize_ = literalSize_ * 10 + static_cast<size_t>(c - '0');
    } else if ((c == ' ' || c == '\t' || c == '-') && inBraces) {
      oddAnnouncement_ = true;  // the parser reads "{ 5 }" and "{-5}" as announcements too
    } else if (c == '}' && state_ == State::kDigits) {
      // The parser sizes its buffer from the announcement before it reads on.
      if (sizeTooLarge_ || literalSize_ > max_) return tooLarge();
      // The content is allocated whole at once: it must fit what is left of the answer's total.
      if (literalSize_ > totals_.maxBytes - responseBytes_) return answerTooLarge();
      if (oddAnnouncement_) return malformed();
      if (!literalMayFollow()) return misplaced();
      state_ = State::kClosed;
    } else {
      state_ = State::kText;
    }
  }
  return {};
}

Result<Transport> OpenTransport(const std::string& host, int port, const TransportBounds& bounds) {
  Result<int> fd = connectTCP(host, port, bounds.connectTimeout);
  if (!fd) return std::move(fd).error();
  // RFC 6066 section 3: no server name for an address literal.
  SNI sni{IsIPAddress(host) ? std::string() : host};
  const auto handshakeStart = Clock::now();
  mailstream_low* tls = mailstream_low_ssl_open_with_callback_timeout(
      *fd, static_cast<time_t>(bounds.connectTimeout.count()), setServerName, &sni);
  if (tls == nullptr) {
    close(*fd);
    // libetpan gives no reason; a handshake that used up its time timed out.
    if (Clock::now() - handshakeStart >= bounds.connectTimeout) {
      return Error("TLS handshake with " + address(host, port) + " not finished within " +
                   log::Value(bounds.connectTimeout).text());
    }
    return Error("TLS handshake with " + address(host, port) + " failed");
  }
  Result<Transport> transport = BoundedTransport(tls, bounds);
  if (!transport) return std::move(transport).error();
  if (Result<void> trusted = VerifyServerChain(transport->stream.get(), host); !trusted) {
    return Error("certificate of " + address(host, port) + ": " + trusted.error().message());
  }
  return transport;
}

Result<Transport> BoundedTransport(mailstream_low* inner, const TransportBounds& bounds) {
  auto* state = new BoundedLow();
  state->inner = inner;
  state->bounds = bounds;
  state->response = ResponseBounds(bounds.maxLiteralBytes, bounds.totals);
  state->verdict = std::make_shared<StreamVerdict>();
  mailstream_low* low = mailstream_low_new(state, &kBoundedDriver);
  if (low == nullptr) {
    mailstream_low_close(inner);
    mailstream_low_free(inner);
    delete state;
    return Error("out of memory");
  }
  Transport transport{MailstreamPtr(mailstream_new(low, 8192)), state->verdict};
  if (!transport.stream) {
    mailstream_low_close(low);
    mailstream_low_free(low);
    return Error("out of memory");
  }
  return transport;
}

}  // namespace zavrin::imap
