// Domain pre-validation in the sandbox: the settings the management port sets (where mails go,
// which resolver confirms, and the ways the CA can be slow or silent), the validation mails
// written into a Maildir, and the TXT look-up that confirms a published code.
// ValidationSettings is plain data guarded by the sandbox lock; MailQueue is thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace zavrin::sandbox {

struct ValidationSettings {
  std::string maildir;   // Maildir that receives the validation mails; empty: no mail is written
  std::string resolver;  // host:port asked for TXT records; empty: nothing is ever confirmed

  // Behaviour knobs, all off by default (DELETE /validation and POST /reset restore them).
  int mail_delay_ms = 0;          // the first mail of a trigger arrives this late
  int duplicate_mails = 0;        // further copies of the same mail
  int duplicate_delay_ms = 0;     // each copy this long after the one before
  int stale_mail_age_s = 0;       // > 0: first a mail with another code, dated this much earlier
  std::set<std::string> never_mail;     // domains ("*": all) whose mail never comes
  std::set<std::string> never_confirm;  // domains ("*": all) the CA never reports validated
  int confirm_delay_ms = 0;       // a published code counts only this long after the trigger

  // Merges a settings document (keys as above); nothing changes when it has an error.
  Result<void> Merge(const nlohmann::json& doc);
  // Back to the default knobs; maildir and resolver stay.
  void ResetBehaviour();
  nlohmann::json ToJson() const;

  bool NeverMail(const std::string& domain) const;
  bool NeverConfirm(const std::string& domain) const;
};

// One validation mail as the CA sends it.
struct ValidationMail {
  std::string to;
  std::string domain;
  std::string code;
  time_t date = 0;  // the Date header
};

// The mail's RFC 5322 text: multipart/alternative with a plain part and an HTML part (base64)
// that carries the record line "<domain>. IN TXT &quot;<code>&quot;".
std::string ComposeValidationMail(const ValidationMail& mail);

// Writes `text` into `maildir` (tmp/, then renamed into new/), creating the Maildir's three
// folders when missing.
Result<void> DeliverToMaildir(const std::string& maildir, const std::string& text);

// Delivers mails later, in due order, on one worker thread started with the first mail. Mails
// still waiting when the queue is destroyed are dropped.
class MailQueue {
 public:
  MailQueue() = default;
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // The mail is dated and written when `due` comes.
  void Schedule(std::chrono::steady_clock::time_point due, std::string maildir, ValidationMail mail);
  // Drops every mail not yet written.
  void Clear();

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::string maildir;
    ValidationMail mail;
  };
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Item> items_;
  bool stopping_ = false;
  std::thread worker_;
};

// Confirmation rounds: each GetOrganizations waits for a round of look-ups that began after it
// arrived, so that a code published just before the call is seen, while calls that arrive
// together share one round instead of each asking the resolver about every pending code.
struct ConfirmRounds {
  std::mutex mu;
  std::condition_variable done;
  unsigned long long started = 0;
  unsigned long long finished = 0;
  bool running = false;
};

// The TXT texts served for `domain` by the resolver at `hostPort` ("127.0.0.1:53", "[::1]:53"),
// the character-strings of each record joined. 2-second limit, one try.
Result<std::vector<std::string>> LookupTxt(const std::string& hostPort, const std::string& domain);

}  // namespace zavrin::sandbox
