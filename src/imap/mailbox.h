// The seam between the polling logic and the IMAP connection: the two calls a polling cycle
// makes, and the polling itself over any Mailbox. Not thread-safe; one caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "imap/imap.h"

namespace zavrin::imap {

// One mail as the description of a batch returned it: enough to decide whether to fetch it.
struct MailSummary {
  uint32_t uid = 0;
  std::string envelopeDate;  // the envelope's date text; empty when the server sent none
  uint64_t size = 0;         // RFC822.SIZE, the whole message in bytes as the server counts it
};

// One mail as the fetch returned it.
struct FetchedMail {
  std::string envelopeDate;  // the envelope's date text; empty when the server sent none
  std::string raw;           // the whole message (BODY[])
  uint32_t uid = 0;
};

// A selected mailbox. Mails are named by UID, which stays with a mail while the mailbox lives
// (a sequence number shifts when another client expunges a mail).
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // The UIDs of the mails whose Subject contains `subject` (case-insensitive).
  [[nodiscard]] virtual Result<std::vector<uint32_t>> Search(const std::string& subject) = 0;
  // The envelope date and size of the mails `uids`, in the order the server returns them.
  // Marks nothing as read.
  [[nodiscard]] virtual Result<std::vector<MailSummary>> Describe(
      const std::vector<uint32_t>& uids) = 0;
  // The envelope, flags and whole text of the mails `uids`, in the order the server returns
  // them; fetching marks them as read.
  [[nodiscard]] virtual Result<std::vector<FetchedMail>> Fetch(
      const std::vector<uint32_t>& uids) = 0;
};

// What a polling loop needs besides the mailbox.
struct PollSettings {
  int graceDelta = 1;
  std::chrono::system_clock::time_point validationStart;
  std::vector<std::string> domains;
  std::chrono::milliseconds pollInterval{5000};
  // The totals of one run (see imap.h for the reasons behind each).
  std::size_t maxSearchResults = kMaxSearchResults;
  std::size_t maxBatchMails = kMaxBatchMails;
  std::size_t maxBatchBytes = kMaxBatchBytes;
  std::size_t maxMailBytes = kMaxMailBytes;
  std::size_t maxRunBytes = kMaxRunBytes;
  // The wait ends with an error once this long has passed since `start` with codes missing.
  std::chrono::seconds mailTimeout{0};  // 0 = no limit
  std::chrono::steady_clock::time_point start;
  // Waits between two cycles, and the clock the limit is read on; tests replace both.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Searches and fetches in cycles until a code is held for every wanted domain; fails with the
// first failing search or fetch, or when the mail wait's limit passes. No pause sleeps past the
// limit; one last search follows the pause that reaches it.
//
// Each cycle takes the mails found that this run has not examined yet, newest (highest UID)
// first, in batches of at most maxBatchMails: it describes a batch, logs "Ignoring email" for
// the mails dated too early and skips (WARN) those over maxMailBytes, both without fetching
// them, then fetches the rest whole in groups of at most maxBatchMails mails and maxBatchBytes
// bytes and examines them. A mail examined once is not fetched again in the run. The newest
// mail's code wins; of mails with equal dates, the one the mailbox lists first (lower UID),
// whatever the batch it came in. Fails when a search finds more than maxSearchResults mails or
// the mails to fetch would pass maxRunBytes.

[[nodiscard]] Result<ValidationCodes> PollForCodes(Mailbox& mailbox, const PollSettings& settings);

}  // namespace zavrin::imap
