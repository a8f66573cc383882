#include <thread>

#include "imap/mail.h"
#include "imap/mailbox.h"
#include "log/log.h"

namespace zavrin::imap {

namespace {

bool holdsEvery(const ValidationCodes& codes, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    if (codes.find(d) == codes.end()) return false;
  }
  return true;
}

// One fetched mail: the grace rule on its date, then its record lines.
void examine(const FetchedMail& mail, const PollSettings& settings, const CodeMatcher& matcher,
             ValidationCodes& codes) {
  const MailDate date = ParseMailDate(mail.envelopeDate);
  if (std::optional<double> delta =
          TooEarlyBy(date, settings.validationStart, settings.graceDelta)) {
    log::Info("Ignoring email", {{"date", FormatMailDate(date)},
                                 {"validationStart", settings.validationStart},
                                 {"deltaSeconds", *delta},
                                 {"graceDelta", settings.graceDelta}});
    return;
  }
  Result<std::vector<CodeMatcher::Match>> found = ExtractCodes(mail.raw, settings.domains, matcher);
  if (!found) {
    // One broken mail must not stop the collection of the others.
    log::Warn("Skipping unreadable email", {{"error", found.error()}});
    return;
  }
  for (const CodeMatcher::Match& m : *found) MergeCode(codes, m.domain, m.code, date);
}

}  // namespace

Result<ValidationCodes> PollForCodes(Mailbox& mailbox, const PollSettings& settings) {
  const CodeMatcher matcher;
  const auto pause = [&] {
    if (settings.sleep)
      settings.sleep(settings.pollInterval);
    else
      std::this_thread::sleep_for(settings.pollInterval);
  };
  ValidationCodes codes;
  // Unbounded by design: the caller waits for the CA's mails for as long as they take.
  for (;;) {
    Result<std::vector<uint32_t>> ids = mailbox.Search(std::string(kValidationSubject));
    if (!ids) return std::move(ids).error();
    if (ids->empty()) {
      log::Info("No emails found, waiting for emails");
      pause();
      continue;
    }
    Result<std::vector<FetchedMail>> mails = mailbox.Fetch(*ids);
    if (!mails) return std::move(mails).error();
    for (const FetchedMail& mail : *mails) examine(mail, settings, matcher, codes);
    if (holdsEvery(codes, settings.domains)) return codes;
    pause();
  }
}

}  // namespace zavrin::imap
