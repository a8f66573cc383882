// The mailbox reader's polling cycle against a real Dovecot on 127.0.0.1 with 1,000 validation
// mails in the box: one FetchValidationCodes call wanting all 1,000 domains is one cycle
// (connect, TLS, LOGIN, SELECT, UID SEARCH, one UID FETCH describing the 1,000 mails, one
// fetching them whole, reading each, LOGOUT).
// Beside it, the reading of one such mail alone. Run build/bench/zavrin_imap_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "imap/mail.h"
#include "support/dovecot.h"

namespace {

constexpr int kMails = 1000;

std::string domainOf(int i) { return "d" + std::to_string(i) + ".example"; }

// A CA mail of about 2 KB: HTML text with the record line among other paragraphs.
std::string validationMail(int i) {
  std::string filler;
  for (int k = 0; k < 12; ++k) {
    filler +=
        "<p>Please publish the record below in the DNS zone of your domain to prove "
        "control of it.</p>\r\n";
  }
  return "From: ca@example.test\r\nTo: validation@example.test\r\n"
         "Subject: ZAVRIN - DNS Change Validation\r\nDate: Sun, 20 Dec 2026 12:00:00 +0000\r\n"
         "Message-ID: <" +
         std::to_string(i) +
         "@ca.example.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>\r\n" +
         filler + domainOf(i) + ". IN TXT &quot;ZAVRIN-" + std::to_string(i * 7919) + "&quot;\r\n" +
         filler + "</body></html>\r\n";
}

// One server for the whole run, its mails written straight into the Maildir before the first
// connection (Dovecot indexes them at the first SELECT).
struct Box {
  std::unique_ptr<zavrin::testsupport::Dovecot> server;
  std::vector<std::string> domains;
};

Box* box() {
  static Box* b = [] {
    auto* made = new Box();
    std::string error;
    made->server = zavrin::testsupport::Dovecot::Start({}, &error);
    if (!made->server) {
      std::fprintf(stderr, "cannot start dovecot: %s\n", error.c_str());
      std::exit(1);
    }
    setenv("SSL_CERT_FILE", made->server->rootCertFile().c_str(), 1);
    for (int i = 0; i < kMails; ++i) {
      const std::string text = validationMail(i);
      const std::string name = "/new/1797000000.M" + std::to_string(i) + ".bench";
      const int fd =
          open((made->server->maildir() + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "cannot write a mail\n");
        std::exit(1);
      }
      close(fd);
      made->domains.push_back(domainOf(i));
    }
    return made;
  }();
  // The server's directory (its 1,000 mails, some 4 MB) is removed at exit with the server.
  static const bool removedAtExit = std::atexit([] { delete box(); }) == 0;
  (void)removedAtExit;
  return b;
}

zavrin::imap::FetchOptions options() {
  zavrin::imap::FetchOptions o;
  o.host = "127.0.0.1";
  o.port = box()->server->port();
  o.username = box()->server->user();
  o.password = box()->server->password();
  o.validationStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20};
  o.domains = box()->domains;
  return o;
}

void BM_ReaderCycle1000Mails(benchmark::State& state) {
  const zavrin::imap::FetchOptions o = options();
  if (!zavrin::imap::FetchValidationCodes(o).ok()) {  // first SELECT indexes the box
    state.SkipWithError("warm-up fetch failed");
    return;
  }
  for (auto _ : state) {
    zavrin::Result<zavrin::imap::ValidationCodes> codes = zavrin::imap::FetchValidationCodes(o);
    if (!codes.ok() || codes->size() != static_cast<size_t>(kMails)) {
      state.SkipWithError(codes.ok() ? "codes missing" : codes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(codes);
  }
  state.counters["mails"] = kMails;
}
BENCHMARK(BM_ReaderCycle1000Mails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractCodesOneMail(benchmark::State& state) {
  const zavrin::imap::CodeMatcher matcher;
  const std::string mail = validationMail(500);
  const std::vector<std::string> domains = box()->domains;
  for (auto _ : state) {
    auto found = zavrin::imap::ExtractCodes(mail, domains, matcher);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ExtractCodesOneMail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
