// The reader against a real Dovecot on 127.0.0.1, trusted through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "imap/imap.h"
#include "support/dovecot.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/openssl.h"

namespace zavrin::imap {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::CountOf;
using testsupport::Dovecot;
using testsupport::DovecotOptions;
using testsupport::LogCapture;

// Formats in UTC to match the fixed "+0000". Fractions of a second are lost, so a test that
// compares mail dates must floor its expected time to seconds.
std::string mailDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// Builds an HTML mail. The default subject is the one the reader searches for; passing another
// makes a mail the search should not find.
std::string validationMail(std::chrono::system_clock::time_point date, std::string_view body,
                           std::string_view subject = "ZAVRIN - DNS Change Validation") {
  return "From: ca@example.test\r\nTo: validation@example.test\r\nSubject: " +
         std::string(subject) + "\r\nDate: " + mailDate(date) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>\r\n" +
         std::string(body) + "\r\n</p>\r\n";
}

// Quotes are written as entities because the body is HTML, and the domain gets its final dot here.
// For "a.example" and "Z1" the decoded text is: a.example. IN TXT "Z1".
std::string recordLine(std::string_view domain, std::string_view code) {
  return std::string(domain) + ". IN TXT &quot;" + std::string(code) + "&quot;";
}

// A TCP relay on 127.0.0.1 in front of the server for one connection; once frozen it passes
// nothing more from the server to the client, as a stalled network would.
class StallingRelay {
 public:
  // The listener exists before the thread starts, so port() can be used as soon as the object is
  // built.
  explicit StallingRelay(int targetPort) : listener_(testsupport::ListenLoopback(1)) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, targetPort] { run(targetPort); });
  }
  ~StallingRelay() {
    // The byte wakes whichever poll the thread is in. Its result changes nothing, as the join
    // follows either way.
    if (write(wake_[1], "x", 1) != 1) {
    }
    // Joined before the descriptors are closed, so the thread cannot poll a closed or reused one.
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listener_.fd);
  }
  int port() const { return listener_.port; }
  // Takes hold when the relay loop next builds its poll set; a round already waiting may still
  // pass on one read from the server.
  void Freeze() { frozen_ = true; }

 private:
  void run(int targetPort) {
    pollfd first[2] = {{listener_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Gives up after ten seconds without a client, or at once when the destructor writes to the
    // pipe.
    if (poll(first, 2, 10000) <= 0 || first[1].revents) return;
    const int client = accept(listener_.fd, nullptr, nullptr);
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(targetPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (;;) {
        // poll ignores a negative descriptor and reports no events for it. Once frozen, the
        // server's bytes stay unread while the client's still go through, and the connection stays
        // open.
        pollfd p[3] = {
            {client, POLLIN, 0}, {frozen_ ? -1 : server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The 50 ms limit makes the loop read frozen_ again even when no traffic arrives.
        if (poll(p, 3, 50) < 0 || p[2].revents) break;
        if (p[0].revents) {
          const ssize_t n = read(client, buf, sizeof buf);
          // End of stream, an error or a short write ends the relay, and both sides are then
          // closed.
          if (n <= 0 || write(server, buf, static_cast<size_t>(n)) != n) break;
        }
        if (p[1].revents) {
          const ssize_t n = read(server, buf, sizeof buf);
          if (n <= 0 || write(client, buf, static_cast<size_t>(n)) != n) break;
        }
      }
    }
    if (client >= 0) close(client);
    close(server);
  }

  testsupport::Listener listener_;
  int wake_[2] = {-1, -1};
  // Written by the test's threads and read by the relay's thread, hence atomic.
  std::atomic<bool> frozen_{false};
  // Started in the constructor body, when the members it uses are already set up.
  std::thread thread_;
};

// Gives each test its own server with fresh settings. Mail dates are offsets from start_, which is
// also the validationStart of the options, so the sign of an offset tells whether a mail is early.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // A failed assertion here returns from this helper only. In SetUp that keeps the test body from
  // running; a test that calls start itself goes on.
  void start(const DovecotOptions& options) {
    std::string error;
    server_ = Dovecot::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error;
    // The environment belongs to the whole process, so these tests cannot run side by side in
    // threads. Unsetting the directory variable keeps a setting from outside from adding trusted
    // roots.
    setenv("SSL_CERT_FILE", server_->rootCertFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }

  // The short poll interval keeps waiting tests fast. The grace of 1 is small enough that mails 10
  // or 60 seconds early fall outside it.
  FetchOptions options(std::vector<std::string> domains) const {
    FetchOptions o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    o.username = server_->user();
    o.password = server_->password();
    o.graceDelta = 1;
    o.validationStart = start_;
    o.domains = std::move(domains);
    o.pollInterval = 50ms;
    o.connectTimeout = 5s;
    return o;
  }

  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::unique_ptr<Dovecot> server_;
};

TEST_F(ReaderTest, CollectsTheNewestCodeOfEveryDomainAndMarksTheMailsRead) {
  const auto later = start_ + 2s;
  // The newest code is delivered first, so taking the last mail to arrive would give ZAVRIN-A1 and
  // fail the test.
  ASSERT_TRUE(server_->Deliver(validationMail(later + 5s, recordLine("a.example", "ZAVRIN-A2"))));
  ASSERT_TRUE(server_->Deliver(validationMail(
      later, recordLine("a.example", "ZAVRIN-A1") + "\r\n" + recordLine("b.example", "ZAVRIN-B") +
                 "\r\n" + recordLine("c.example", "ZAVRIN-C"))));
  // Names a wanted domain with the same date but another subject, so "OTHER" would show up if the
  // subject were not checked.
  ASSERT_TRUE(server_->Deliver(validationMail(later, recordLine("b.example", "OTHER"), "Hello")));

  LogCapture log;
  Result<ValidationCodes> codes = FetchValidationCodes(options({"a.example", "b.example"}));
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  // c.example has a code in the second mail but was not asked for, so two entries are expected,
  // not three.
  ASSERT_EQ(codes->size(), 2u);
  EXPECT_EQ(codes->at("a.example").Code, "ZAVRIN-A2");
  EXPECT_EQ(codes->at("b.example").Code, "ZAVRIN-B");
  EXPECT_EQ(codes->at("a.example").mailDate.time,
            std::chrono::floor<std::chrono::seconds>(later + 5s));
  EXPECT_EQ(log.Text(), "");
  // BODY[] is not a peek: both validation mails are now read, the other one is not.
  EXPECT_EQ(server_->SeenCount(), 2);
}

TEST_F(ReaderTest, TraceShowsTheExchangeWithThePasswordMasked) {
  // The server from SetUp is stopped first; this test needs one with another password.
  server_.reset();
  DovecotOptions shortPassword;
  shortPassword.password = "pw\"9";  // shorter than the log's free-text masking, and quoted
  start(shortPassword);
  // The only mail in the box, so the trace can be expected to fetch number 1.
  ASSERT_TRUE(server_->Deliver(validationMail(start_ + 2s, recordLine("a.example", "Z1"))));
  FetchOptions o = options({"a.example"});
  o.debug = true;
  LogCapture log;
  ASSERT_TRUE(FetchValidationCodes(o).ok());
  const std::string trace = log.Text();
  EXPECT_THAT(trace, HasSubstr("* OK"));
  EXPECT_THAT(trace, HasSubstr(" LOGIN \"" + server_->user() + "\" \"<masked>\"\n"));
  EXPECT_THAT(trace, HasSubstr("SELECT INBOX"));
  EXPECT_THAT(trace, HasSubstr("SEARCH HEADER Subject \"ZAVRIN - DNS Change Validation\""));
  EXPECT_THAT(trace, HasSubstr("FETCH 1 (ENVELOPE FLAGS BODY[])"));
  EXPECT_THAT(trace, HasSubstr("LOGOUT"));
  // The quote in the password is escaped inside an IMAP quoted string, so both the form sent and
  // the plain form must be absent.
  EXPECT_THAT(trace, Not(HasSubstr("pw\\\"9")));
  EXPECT_THAT(trace, Not(HasSubstr("pw\"9")));
}

TEST_F(ReaderTest, WaitsForTheMailsAndSkipsTheUnreadableAndTheEarly) {
  LogCapture log;
  // Mails are delivered from a second thread because the fetch blocks this one. The wait is
  // bounded to 200 rounds of 10 ms, so the thread ends even if the log line does not appear.
  std::thread deliver([&] {
    // Deliver once the reader has polled the empty box at least twice.
    for (int i = 0; i < 200 && CountOf(log.Text(), "No emails found") < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The subject matches, so the search finds this mail, but a header line without a colon makes
    // it malformed.
    server_->Deliver("Subject: ZAVRIN - DNS Change Validation\r\nDate: " + mailDate(start_ + 1s) +
                     "\r\nthis line is no header\r\n\r\n" + recordLine("a.example", "BROKEN") +
                     "\r\n");
    server_->Deliver(validationMail(start_ - 10s, recordLine("a.example", "EARLY")));
    // Several polls of 50 ms fit in here, so the two bad mails can be handled and logged before
    // the good one ends the wait.
    std::this_thread::sleep_for(200ms);
    server_->Deliver(validationMail(start_ + 2s, recordLine("a.example", "GOOD")));
  });
  Result<ValidationCodes> codes = FetchValidationCodes(options({"a.example"}));
  // Joined before the first assertion: a failing ASSERT returns, and destroying a joinable thread
  // would end the program.
  deliver.join();
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_EQ(codes->at("a.example").Code, "GOOD");
  const std::string text = log.Text();
  EXPECT_GE(CountOf(text, "INFO No emails found, waiting for emails\n"), 2) << text;
  EXPECT_THAT(text, HasSubstr("WARN Skipping unreadable email error=\"malformed mail"));
  // The mail date loses its fraction, so the distance is a little over ten seconds: a start at
  // 12:00:10.4 gives a mail at 12:00:00 and a delta of 10.4.
  EXPECT_THAT(text,
              ::testing::ContainsRegex("Ignoring email date=[0-9T:.-]+Z validationStart=[^ ]+ "
                                       "deltaSeconds=10\\.[0-9]+ graceDelta=1\n"));
}

TEST_F(ReaderTest, MailTimeoutEndsTheWaitNamingTheDomainsWithoutACode) {
  // a.example arrives (the mail writes it with its final dot, as it is wanted); b.example never.
  ASSERT_TRUE(server_->Deliver(validationMail(start_ + 2s, recordLine("a.example", "A"))));
  FetchOptions o = options({"a.example.", "b.example"});
  // The timeout is no multiple of the interval: waits of 400 ms would end near 0.8 s and 1.2 s, so
  // the limit falls inside one.
  o.pollInterval = 400ms;
  o.mailTimeout = 1s;
  const auto before = std::chrono::steady_clock::now();
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(codes.ok());
  // Only b.example is named, which shows that "a.example." was matched although it was asked for
  // with its final dot.
  EXPECT_EQ(codes.error().message(), "no validation code within 1 seconds for: b.example");
  EXPECT_GE(took, 1s);
  // The upper bound is loose on purpose of slow machines; the exact limit is checked from below
  // only.
  EXPECT_LT(took, 5s);
}

TEST_F(ReaderTest, MailsOverTheSizeBoundAndEarlyMailsAreNotFetched) {
  // The 8192 blanks of padding alone put this mail over the 4096 bytes set below. Its code is
  // valid, so only the size can rule it out.
  ASSERT_TRUE(server_->Deliver(
      validationMail(start_ + 2s, recordLine("a.example", "BIG") + std::string(8192, ' '))));
  ASSERT_TRUE(server_->Deliver(validationMail(start_ - 60s, recordLine("a.example", "EARLY"))));
  ASSERT_TRUE(server_->Deliver(validationMail(start_ + 1s, recordLine("a.example", "SMALL"))));
  FetchOptions o = options({"a.example"});
  o.maxMailBytes = 4096;
  LogCapture log;
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_EQ(codes->at("a.example").Code, "SMALL");
  EXPECT_THAT(log.Text(), ::testing::ContainsRegex(" WARN Skipping unreadable email error=\"mail "
                                                   "of [0-9]+ bytes, more than the 4096 bytes a "
                                                   "mail may have\"\n"));
  EXPECT_THAT(log.Text(), HasSubstr(" INFO Ignoring email "));
  // Only the mail that was read is marked read.
  EXPECT_EQ(server_->SeenCount(), 1);
}

TEST_F(ReaderTest, UntrustedCertificateFailsBeforeLogin) {
  auto key = testsupport::NewECKey();
  // A proper root, but not the one behind the server's certificate, so the chain cannot be
  // completed.
  auto other = testsupport::MakeSelfSigned(key.get(), {.commonName = "other root", .ca = true});
  const std::string otherRoot = server_->dir() + "/other-root.pem";
  std::ofstream(otherRoot) << testsupport::PemOf(other.get());
  // Replaces the value from SetUp; the next test's SetUp sets its own again.
  setenv("SSL_CERT_FILE", otherRoot.c_str(), 1);
  FetchOptions o = options({"a.example"});
  o.debug = true;
  LogCapture log;
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(), "certificate of 127.0.0.1:" + std::to_string(server_->port()) +
                                         ": certificate verify failed: unable to get local issuer "
                                         "certificate");
  EXPECT_EQ(log.Text(), "");  // nothing was sent, not even read
}

TEST_F(ReaderTest, CertificateForAnotherNameFails) {
  FetchOptions o = options({"a.example"});
  // The name leads to the same server and the root is trusted, so the name check is what fails.
  o.host = "localhost";  // the certificate names 127.0.0.1 only
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(), "certificate of localhost:" + std::to_string(server_->port()) +
                                         ": the certificate is not valid for localhost");
}

TEST_F(ReaderTest, RefusedLoginFailsWithoutLogout) {
  FetchOptions o = options({"a.example"});
  o.password = "wrong-password";
  o.debug = true;
  LogCapture log;
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(), "imap login failed: Authentication failed.");
  // CollectCodes returns on the failed login before its logout guard is made.
  EXPECT_THAT(log.Text(), Not(HasSubstr("LOGOUT")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("wrong-password")));
}

TEST_F(ReaderTest, DroppedConnectionFailsThePoll) {
  ASSERT_TRUE(server_->Deliver(validationMail(start_ + 2s, recordLine("a.example", "A"))));
  LogCapture log;
  std::thread drop([&] {
    // Long enough for several polls of 50 ms, so the stop is meant to hit a session already
    // waiting for mail.
    std::this_thread::sleep_for(300ms);
    server_->Stop();
  });
  // b.example never comes, so the reader polls until the server goes away.
  Result<ValidationCodes> codes = FetchValidationCodes(options({"a.example", "b.example"}));
  drop.join();
  ASSERT_FALSE(codes.ok());
  // The server may go away during either command, so both are accepted.
  EXPECT_THAT(codes.error().message(),
              ::testing::MatchesRegex("imap (search|fetch): connection lost"));
}

TEST_F(ReaderTest, LiteralOverTheBoundFails) {
  // The text holds no code, yet the mail must be fetched to find that out. Its literal is over
  // 4096 bytes and is refused at the announcement.
  ASSERT_TRUE(server_->Deliver(validationMail(start_ + 2s, std::string(4096, 'x'))));
  FetchOptions o = options({"a.example"});
  o.maxLiteralBytes = 1024;
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(),
            "imap fetch: the server sent a literal larger than 1024 bytes");
}

TEST_F(ReaderTest, StalledConnectionFailsAfterTheLowSpeedTime) {
  StallingRelay relay(server_->port());
  FetchOptions o = options({"a.example"});
  o.port = relay.port();
  o.lowSpeedTime = 1s;
  LogCapture log;
  std::thread freeze([&] {
    // Freezing waits for the first empty poll, so login and SELECT have passed the relay and the
    // stall meets a later search. The wait ends after 500 rounds of 10 ms at the latest.
    for (int i = 0; i < 500 && CountOf(log.Text(), "No emails found") < 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    relay.Freeze();
  });
  const auto before = std::chrono::steady_clock::now();
  Result<ValidationCodes> codes = FetchValidationCodes(o);
  const auto took = std::chrono::steady_clock::now() - before;
  freeze.join();
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(),
            "imap search: connection stalled: less than 1024 bytes per second for 1s");
  EXPECT_LT(took, 15s);
}

// Needs no mail server, so it stands outside the fixture and its environment settings.
TEST(ReaderConnect, RefusedAndSilentServersFail) {
  FetchOptions o;
  o.host = "127.0.0.1";
  o.port = testsupport::ClosedPort();
  o.domains = {"a.example"};
  Result<ValidationCodes> refused = FetchValidationCodes(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "connect to 127.0.0.1:" + std::to_string(o.port) + ": Connection refused");

  // A server that accepts and never answers the handshake.
  testsupport::Listener silent = testsupport::ListenLoopback(4);
  ASSERT_GE(silent.fd, 0);
  o.port = silent.port;
  // The system completes the TCP connection from the listen backlog without an accept, so
  // connecting succeeds and the limit must end the TLS handshake instead.
  o.connectTimeout = 1s;
  const auto before = std::chrono::steady_clock::now();
  Result<ValidationCodes> hung = FetchValidationCodes(o);
  const auto took = std::chrono::steady_clock::now() - before;
  // Closed before the assertions, so a failing one does not leave the descriptor open.
  close(silent.fd);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message(),
            "TLS handshake with 127.0.0.1:" + std::to_string(o.port) + " not finished within 1s");
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace zavrin::imap
