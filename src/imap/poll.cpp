#include <algorithm>
#include <thread>

#include "imap/mail.h"
#include "imap/mailbox.h"
#include "log/log.h"

namespace zavrin::imap {

namespace {

using Clock = std::chrono::steady_clock;

// The wanted domains still without a code, in the order they were asked for.
std::vector<std::string> missing(const ValidationCodes& codes,
                                 const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    if (codes.find(d) == codes.end()) out.push_back(d);
  }
  return out;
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
  const auto now = [&] { return settings.now ? settings.now() : Clock::now(); };
  const bool limited = settings.mailTimeout.count() > 0;
  const Clock::time_point deadline = settings.start + settings.mailTimeout;
  ValidationCodes codes;

  // The pause before the next cycle, cut short at the deadline; false once the deadline has
  // passed, so that the caller ends the wait.
  const auto pause = [&]() -> bool {
    std::chrono::milliseconds wait = settings.pollInterval;
    if (limited) {
      const Clock::time_point at = now();
      if (at >= deadline) return false;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - at));
    }
    if (settings.sleep)
      settings.sleep(wait);
    else
      std::this_thread::sleep_for(wait);
    return true;
  };
  const auto timedOut = [&] {
    std::string names;
    for (const std::string& d : missing(codes, settings.domains)) {
      names += (names.empty() ? "" : ", ") + d;
    }
    return Error("no validation code within " + std::to_string(settings.mailTimeout.count()) +
                 " seconds for: " + names);
  };

  for (;;) {
    Result<std::vector<uint32_t>> ids = mailbox.Search(std::string(kValidationSubject));
    if (!ids) return std::move(ids).error();
    if (ids->empty()) {
      log::Info("No emails found, waiting for emails");
      if (!pause()) return timedOut();
      continue;
    }
    Result<std::vector<FetchedMail>> mails = mailbox.Fetch(*ids);
    if (!mails) return std::move(mails).error();
    for (const FetchedMail& mail : *mails) examine(mail, settings, matcher, codes);
    if (missing(codes, settings.domains).empty()) return codes;
    if (!pause()) return timedOut();
  }
}

}  // namespace zavrin::imap
