// The reader against hostile IMAP servers on 127.0.0.1 that keep data flowing, so the stall
// rule never fires: each must end with an error (or a skipped mail, then the mail wait's end)
// within a few seconds of processor time and a bounded peak memory. Each run of the reader is a
// child process, so that its resource use is read from the kernel's account of the child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "imap/imap.h"
#include "support/hostile_server.h"
#include "support/log_capture.h"
#include "support/openssl.h"

namespace zavrin::imap {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::CountOf;
using testsupport::HostileServer;
using Conn = HostileServer::Connection;

// A throwaway TLS identity for 127.0.0.1, its certificate written where SSL_CERT_FILE can name
// it.
struct Identity {
  Identity() {
    key = testsupport::NewECKey();
    cert = testsupport::MakeSelfSigned(key.get(), {.commonName = "127.0.0.1",
                                                   .notBefore = -60,
                                                   .subjectAltName = "IP:127.0.0.1",
                                                   .ca = true});
    char tmpl[] = "/tmp/zavrin-imap-hostile-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "root.pem") << testsupport::PemOf(cert.get());
  }
  ~Identity() { std::filesystem::remove_all(dir); }
  tls::EvpPkeyPtr key;
  tls::X509Ptr cert;
  std::filesystem::path dir;
};

// What one run of the reader in a child process came to.
struct Outcome {
  std::string error;    // "" when it returned codes
  std::string log;      // the child's log lines
  std::string errText;  // what reached its standard error past the log
  double cpuSeconds = 0;
  long peakKiB = 0;
  bool exited = false;
};

Outcome runReader(const FetchOptions& options) {
  int out[2];
  if (pipe(out) != 0) return {};
  // Standard error goes to a file, read once the child has ended.
  char errPath[] = "/tmp/zavrin-imap-stderr-XXXXXX";
  const int errFd = mkstemp(errPath);
  if (errFd < 0) return {};
  unlink(errPath);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(errFd, 2);
    close(errFd);
    alarm(60);  // a reader that never ends fails the test rather than hanging it
    // SIGPIPE ends the process, as in the command-line tool (the test server ignores it).
    std::signal(SIGPIPE, SIG_DFL);
    std::string report;
    {
      testsupport::LogCapture log;
      Result<ValidationCodes> codes = FetchValidationCodes(options);
      report = (codes.ok() ? std::string() : codes.error().message()) + '\0' + log.Text();
    }
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = write(out[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Outcome o;
  lseek(errFd, 0, SEEK_SET);
  for (ssize_t n; (n = read(errFd, buf, sizeof buf)) > 0;) {
    o.errText.append(buf, static_cast<size_t>(n));
  }
  close(errFd);
  o.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const size_t nul = report.find('\0');
  o.error = report.substr(0, nul);
  if (nul != std::string::npos) o.log = report.substr(nul + 1);
  o.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  o.peakKiB = usage.ru_maxrss;
  return o;
}

const std::string kOpening =
    "* OK ready\r\n1 OK Logged in\r\n* 1 EXISTS\r\n2 OK [READ-WRITE] Select completed\r\n";

// Sends `produce(i)` for i = 0, 1, ... until it returns "" or the client goes away.
void stream(Conn& c, const std::function<std::string(size_t)>& produce) {
  for (size_t i = 0;; ++i) {
    const std::string chunk = produce(i);
    if (chunk.empty() || !c.Send(chunk)) return;
  }
}

std::string searchAll(int tag, int mails) {
  std::string line = "* SEARCH";
  for (int i = 1; i <= mails; ++i) line += " " + std::to_string(i);
  return line + "\r\n" + std::to_string(tag) + " OK done\r\n";
}

std::string describeAll(int tag, int mails, size_t size) {
  std::string out;
  for (int i = 1; i <= mails; ++i) {
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " RFC822.SIZE " +
           std::to_string(size) +
           " ENVELOPE (\"Sun, 20 Dec 2026 12:00:00 +0000\" \"s\" NIL NIL NIL NIL NIL NIL NIL "
           "NIL))\r\n";
  }
  return out + std::to_string(tag) + " OK done\r\n";
}

// The answers to the searches of later cycles (tags from `tag` on): every mail, all examined.
std::string laterSearches(int tag, int mails) {
  std::string out;
  for (int t = tag; t < tag + 400; ++t) out += searchAll(t, mails);
  return out;
}

class HostileReader : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The reader runs in a child forked while the server's thread runs; the sanitizer's
    // allocator can be left locked across that fork, and the child then hangs in its first
    // allocation. The plain build runs these, and the fuzz targets take the same answers under
    // the sanitizers.
    GTEST_SKIP() << "a forked child of a threaded process can hang in the sanitizer's allocator";
#endif
    setenv("SSL_CERT_FILE", (id_.dir / "root.pem").c_str(), 1);
  }

  Outcome run(HostileServer::Handler handler, bool tls = true) {
    HostileServer server(std::move(handler),
                         tls ? HostileServer::Options{id_.cert.get(), id_.key.get(), true}
                             : HostileServer::Options{});
    EXPECT_TRUE(server.ok());
    FetchOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.username = "user";
    o.password = "password";
    o.validationStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20};
    o.domains = {"a.example"};
    o.pollInterval = 100ms;
    o.mailTimeout = 2s;
    o.connectTimeout = 5s;
    Outcome outcome = runReader(o);
    EXPECT_TRUE(outcome.exited);
    std::printf("[ figures  ] %s: %.2f s of CPU, %ld KiB peak\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), outcome.cpuSeconds,
                outcome.peakKiB);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(outcome.cpuSeconds, 5.0);
    EXPECT_LT(outcome.peakKiB, 256 * 1024);
#endif
    return outcome;
  }

  Identity id_;
};

TEST_F(HostileReader, EndlessUntaggedResponsesToASearch) {
  Outcome o = run([](Conn& c) {
    if (!c.Send(kOpening)) return;
    const std::string lines = [] {
      std::string s;
      for (int i = 0; i < 4096; ++i) s += "* 1 EXISTS\r\n";
      return s;
    }();
    stream(c, [&](size_t) { return lines; });
  });
  EXPECT_EQ(o.error,
            "imap search: the server sent more than 10000 untagged responses in answer to one "
            "command");
}

TEST_F(HostileReader, HugeSearchLine) {
  // 60 MiB of numbers on one line, within the line bound.
  Outcome o = run([](Conn& c) {
    if (!c.Send(kOpening + "* SEARCH")) return;
    size_t sent = 0;
    stream(c, [&](size_t i) {
      if (sent > (size_t{60} << 20)) return std::string("\r\n3 OK done\r\n");
      std::string chunk;
      for (size_t k = 0; k < 8192; ++k) chunk += " " + std::to_string(i * 8192 + k + 1);
      sent += chunk.size();
      return chunk;
    });
  });
  EXPECT_EQ(o.error, "imap search: the server sent more than 100000 SEARCH results");
}

TEST_F(HostileReader, MailsLargerThanTheyWereDescribed) {
  // Twenty mails described as 1,000 bytes each, then sent as 20 MiB each.
  Outcome o = run([](Conn& c) {
    if (!c.Send(kOpening + searchAll(3, 20) + describeAll(4, 20, 1000))) return;
    const std::string block(1 << 20, 'x');
    stream(c, [&](size_t i) {
      const size_t mail = i / 21, part = i % 21;
      if (mail >= 20) return std::string();
      if (part == 0) {
        return "* " + std::to_string(mail + 1) + " FETCH (UID " + std::to_string(mail + 1) +
               " BODY[] {" + std::to_string(20 << 20) + "}\r\n";
      }
      return part == 20 ? std::string(")\r\n") : block;
    });
  });
  EXPECT_EQ(o.error,
            "imap fetch: the server sent more than 33554432 bytes in answer to one "
            "command");
}

TEST_F(HostileReader, LargeMailsAreSkippedOnceAndNeverFetched) {
  // Twenty mails of 20 MiB, told truthfully: each is skipped, once, and the wait runs out.
  Outcome o = run([](Conn& c) {
    if (!c.Send(kOpening + searchAll(3, 20) + describeAll(4, 20, size_t{20} << 20) +
                laterSearches(5, 20))) {
      return;
    }
    c.WaitForStop();
  });
  EXPECT_EQ(o.error, "no validation code within 2 seconds for: a.example");
  EXPECT_EQ(CountOf(o.log,
                    " WARN Skipping unreadable email error=\"mail of 20971520 bytes, more "
                    "than the 8388608 bytes a mail may have\"\n"),
            20)
      << o.log.substr(0, 2000);
  EXPECT_EQ(CountOf(o.log, "\n"), 20);
}

TEST_F(HostileReader, MailOfManyEmptyParts) {
  // One boundary and about 1.6 million empty parts in a mail just under the size bound.
  std::string mail =
      "Subject: ZAVRIN - DNS Change Validation\r\nContent-Type: multipart/mixed; boundary=b\r\n"
      "\r\n";
  while (mail.size() < (size_t{8} << 20) - 16) mail += "--b\r\n";
  mail += "--b--\r\n";
  Outcome o = run([&](Conn& c) {
    if (!c.Send(kOpening + searchAll(3, 1) + describeAll(4, 1, mail.size()) +
                "* 1 FETCH (UID 1 ENVELOPE (\"Sun, 20 Dec 2026 12:00:00 +0000\" \"s\" NIL NIL "
                "NIL NIL NIL NIL NIL NIL) BODY[] {" +
                std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n5 OK done\r\n" +
                laterSearches(6, 1))) {
      return;
    }
    c.WaitForStop();
  });
  EXPECT_EQ(o.error, "no validation code within 2 seconds for: a.example");
  EXPECT_THAT(o.log, HasSubstr(" WARN Skipping unreadable email error=\"malformed mail: more "
                               "than 1000 MIME parts\"\n"));
}

// A failed TLS step writes nothing to standard error past the log.
TEST_F(HostileReader, TLSFailuresWriteNothingPastTheLog) {
  Outcome o = run([](Conn& c) { c.Send("* OK this is no TLS\r\n"); }, false);
  EXPECT_THAT(o.error, HasSubstr("TLS handshake with 127.0.0.1:"));
  EXPECT_EQ(o.errText, "");
}

// A server that closes the connection while the reader still writes (the search, the LOGOUT,
// the TLS close alert): the write fails with an error, and no SIGPIPE ends the process.
TEST_F(HostileReader, WritesToAClosedConnectionRaiseNoSignal) {
  Outcome o = run([](Conn& c) {
    c.Send(kOpening);
    // Gone before the search is read; the reader's later writes meet a closed socket.
  });
  EXPECT_THAT(o.error, ::testing::MatchesRegex("imap (search|select \"INBOX\"): connection lost"));
}

}  // namespace
}  // namespace zavrin::imap
