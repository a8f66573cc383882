// imap: the validation-code mailbox reader. It logs in to an IMAP mailbox over implicit TLS,
// finds the CA's validation mails by subject and collects the TXT record code for each wanted
// domain. Knows nothing of the CA's API. Each call owns its connection; calls share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace zavrin::imap {

// A point in time as a mail's Date header gives it: the instant and the zone it was written in.
// Microseconds reach back to the year 1, which stands for a date that cannot be read.
struct MailDate {
  std::chrono::sys_time<std::chrono::microseconds> time;
  int offsetMinutes = 0;  // east of UTC, e.g. +0130 is 90
};

// The date given to a mail whose Date header cannot be read: 0001-01-01T00:00:00Z, earlier
// than any validation start.
MailDate UnreadableMailDate();

// One code found in a mail.
struct ValidationCode {
  std::string Code;   // the TXT record value, exactly as it stands in the mail
  MailDate mailDate;  // the date of the mail it came from (newer mails win)
};

// Domain name (as requested) to its code.
using ValidationCodes = std::map<std::string, ValidationCode>;

// The totals that bound one run of the reader. The CA sends one mail of a few KB per domain and a
// run asks for a few hundred domains at most (500 domains is 500 to 1,000 mails of 2 to 10 KB,
// a few MB in all); every bound sits far above that, so real use never meets one, while a
// hostile server or a stranger mailing the box ends the run (or has a mail skipped) in seconds
// and within a few hundred MiB.
//
// One command's whole answer. The largest we ask for is one batch of mails (kMaxBatchBytes) with
// their envelopes: twice that leaves room for any envelope a real server sends.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{32} << 20;
// Untagged responses in one answer: a batch brings one FETCH response per mail (at most
// kMaxBatchMails) plus the mailbox's own news (EXISTS, EXPUNGE, flag changes); ten times that.
inline constexpr std::size_t kMaxUntaggedResponses = 10'000;
// Mails one SEARCH may find: the CA's mails of 200 runs of 500 domains left in the box.
inline constexpr std::size_t kMaxSearchResults = 100'000;
// Mails examined per batch (described first, then fetched whole): a tenth of
// kMaxUntaggedResponses.
inline constexpr std::size_t kMaxBatchMails = 1'000;
// Bytes of whole mails fetched per batch: 1,600 CA mails of 10 KB.
inline constexpr std::size_t kMaxBatchBytes = std::size_t{16} << 20;
// One mail larger than this is skipped (WARN, not fetched): a CA mail is a few KB, and since
// anyone can send a mail with the CA's subject, one huge mail must not end the run for the
// real ones.
inline constexpr std::size_t kMaxMailBytes = std::size_t{8} << 20;
// Bytes of whole mails fetched in one run: 6,000 CA mails of 10 KB. A mail already examined in
// the run is not fetched again, so this counts each mail once.
inline constexpr std::size_t kMaxRunBytes = std::size_t{64} << 20;

// What FetchValidationCodes needs. The bounds below the domain list default to the production
// values; tests shorten them.
struct FetchOptions {
  std::string host;
  std::string username;
  std::string password;
  int port = 993;
  bool debug = false;  // copy the protocol exchange to standard error, the password masked
  int graceDelta = 1;  // seconds a mail may be dated before validationStart and still count
  std::chrono::system_clock::time_point validationStart;
  std::vector<std::string> domains;  // the wanted domains; never empty

  std::chrono::milliseconds pollInterval{5000};  // pause between two searches
  std::chrono::seconds connectTimeout{60};       // TCP connect, and the TLS handshake
  // A connection that delivers less than lowSpeedBytesPerSecond for lowSpeedTime in a row fails.
  std::chrono::seconds lowSpeedTime{300};
  std::size_t lowSpeedBytesPerSecond = 1024;
  std::size_t maxLiteralBytes = std::size_t{64} << 20;  // largest literal the server may send
  // The overall limit of the wait for the code mails, counted from the start of the call.
  std::chrono::seconds mailTimeout{1800};  // 0 = no limit
  std::size_t maxResponseBytes = kMaxResponseBytes;
  std::size_t maxUntaggedResponses = kMaxUntaggedResponses;
  std::size_t maxSearchResults = kMaxSearchResults;
  std::size_t maxBatchMails = kMaxBatchMails;
  std::size_t maxBatchBytes = kMaxBatchBytes;
  std::size_t maxMailBytes = kMaxMailBytes;
  std::size_t maxRunBytes = kMaxRunBytes;
};

// Connects, logs in, selects "INBOX" and polls it until a code is held for every domain of
// `options.domains`, then logs out and returns the codes. A mail's domain and a wanted domain
// match without a final dot on either side ("a.example." in a mail is "a.example"); the code is
// filed under the domain as wanted. Fails on a connection, TLS, certificate or login failure,
// when SELECT, SEARCH or FETCH fails (the connection dropped included), or when
// `options.mailTimeout` (non-zero) passes with codes missing: "no validation code within N
// seconds for: a.example, b.example", the domains still without a code in the order of
// `options.domains`. Codes found before a failure are lost.
// Logs INFO "No emails found, waiting for emails" and "Ignoring email", and WARN "Skipping
// unreadable email". The password is registered with the log's secret registry.
[[nodiscard]] Result<ValidationCodes> FetchValidationCodes(const FetchOptions& options);

// The same, with the arguments in the order the domain validation command holds them and the
// production bounds (the mail wait included).
[[nodiscard]] Result<ValidationCodes> FetchValidationCodes(
    const std::string& host, const std::string& username, const std::string& password, int port,
    bool debug, int graceDelta, std::chrono::system_clock::time_point validationStart,
    const std::vector<std::string>& domains);

}  // namespace zavrin::imap
