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

// One mail as the fetch returned it.
struct FetchedMail {
  std::string envelopeDate;  // the envelope's date text; empty when the server sent none
  std::string raw;           // the whole message (BODY[])
};

// A selected mailbox.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // The sequence numbers of the mails whose Subject contains `subject` (case-insensitive).
  [[nodiscard]] virtual Result<std::vector<uint32_t>> Search(const std::string& subject) = 0;
  // The envelope, flags and whole text of the mails `ids`, in the order the server returns
  // them; fetching marks them as read.
  [[nodiscard]] virtual Result<std::vector<FetchedMail>> Fetch(
      const std::vector<uint32_t>& ids) = 0;
};

// What a polling loop needs besides the mailbox.
struct PollSettings {
  int graceDelta = 1;
  std::chrono::system_clock::time_point validationStart;
  std::vector<std::string> domains;
  std::chrono::milliseconds pollInterval{5000};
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
[[nodiscard]] Result<ValidationCodes> PollForCodes(Mailbox& mailbox, const PollSettings& settings);

}  // namespace zavrin::imap
