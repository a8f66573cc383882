#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <unordered_set>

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

// The grace rule on a mail's date: true when the mail counts, else logs "Ignoring email".
bool countsByDate(const MailDate& date, const PollSettings& settings) {
  const std::optional<double> delta =
      TooEarlyBy(date, settings.validationStart, settings.graceDelta);
  if (!delta) return true;
  log::Info("Ignoring email", {{"date", FormatMailDate(date)},
                               {"validationStart", settings.validationStart},
                               {"deltaSeconds", *delta},
                               {"graceDelta", settings.graceDelta}});
  return false;
}

// What one run has examined and fetched so far.
struct RunState {
  std::unordered_set<uint32_t> examined;  // UIDs
  std::size_t fetchedBytes = 0;
  // The UID of the mail each held code came from. Mails are examined newest first, batch by
  // batch, yet of two mails with equal dates the one the mailbox lists first (the lower UID)
  // wins, as if the whole mailbox had been read in its own order.
  std::map<std::string, uint32_t> codeUid;
};

// One fetched mail: the grace rule on its date, then its record lines.
void examine(const FetchedMail& mail, const PollSettings& settings, const CodeMatcher& matcher,
             RunState& run, ValidationCodes& codes) {
  const MailDate date = ParseMailDate(mail.envelopeDate);
  if (!countsByDate(date, settings)) return;
  Result<std::vector<CodeMatcher::Match>> found = ExtractCodes(mail.raw, settings.domains, matcher);
  if (!found) {
    // One broken mail must not stop the collection of the others.
    log::Warn("Skipping unreadable email", {{"error", found.error()}});
    return;
  }
  for (const CodeMatcher::Match& m : *found) {
    const auto held = codes.find(m.domain);
    if (held == codes.end() || held->second.mailDate.time < date.time) {
      MergeCode(codes, m.domain, m.code, date);
      run.codeUid[m.domain] = mail.uid;
    } else if (held->second.mailDate.time == date.time && run.codeUid[m.domain] > mail.uid) {
      held->second = ValidationCode{m.code, date};
      run.codeUid[m.domain] = mail.uid;
    }
  }
}

// Describes `uids` (one batch, newest first), then fetches and examines the mails that count.
Result<void> examineBatch(Mailbox& mailbox, const std::vector<uint32_t>& uids,
                          const PollSettings& settings, const CodeMatcher& matcher, RunState& run,
                          ValidationCodes& codes) {
  Result<std::vector<MailSummary>> described = mailbox.Describe(uids);
  if (!described) return std::move(described).error();
  // A mail the server does not describe is gone (expunged): it is not asked for again either.
  for (uint32_t uid : uids) run.examined.insert(uid);
  std::sort(described->begin(), described->end(),
            [](const MailSummary& a, const MailSummary& b) { return a.uid > b.uid; });

  std::vector<uint32_t> group;
  std::size_t groupBytes = 0;
  const auto fetchGroup = [&]() -> Result<void> {
    if (group.empty()) return Ok{};
    if (groupBytes > settings.maxRunBytes - std::min(run.fetchedBytes, settings.maxRunBytes)) {
      return Error("the validation mails to fetch exceed " + std::to_string(settings.maxRunBytes) +
                   " bytes in this run");
    }
    Result<std::vector<FetchedMail>> mails = mailbox.Fetch(group);
    group.clear();
    groupBytes = 0;
    if (!mails) return std::move(mails).error();
    for (const FetchedMail& mail : *mails) {
      run.fetchedBytes += mail.raw.size();
      examine(mail, settings, matcher, run, codes);
    }
    return Ok{};
  };
  for (size_t i = 0; i < described->size(); ++i) {
    const MailSummary& mail = (*described)[i];
    // Only mails asked for, each once (a server may describe one twice).
    if (!std::binary_search(uids.begin(), uids.end(), mail.uid, std::greater<>())) continue;
    if (i > 0 && (*described)[i - 1].uid == mail.uid) continue;
    if (!countsByDate(ParseMailDate(mail.envelopeDate), settings)) continue;
    if (mail.size > settings.maxMailBytes) {
      log::Warn("Skipping unreadable email",
                {{"error", "mail of " + std::to_string(mail.size) + " bytes, more than the " +
                               std::to_string(settings.maxMailBytes) + " bytes a mail may have"}});
      continue;
    }
    if (group.size() >= settings.maxBatchMails || groupBytes + mail.size > settings.maxBatchBytes) {
      if (Result<void> done = fetchGroup(); !done) return done;
    }
    group.push_back(mail.uid);
    groupBytes += static_cast<std::size_t>(mail.size);
  }
  return fetchGroup();
}

}  // namespace

Result<ValidationCodes> PollForCodes(Mailbox& mailbox, const PollSettings& settings) {
  const CodeMatcher matcher;
  const auto now = [&] { return settings.now ? settings.now() : Clock::now(); };
  const bool limited = settings.mailTimeout.count() > 0;
  const Clock::time_point deadline = settings.start + settings.mailTimeout;
  ValidationCodes codes;
  RunState run;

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
    if (ids->size() > settings.maxSearchResults) {
      return Error("imap search: more than " + std::to_string(settings.maxSearchResults) +
                   " mails found");
    }
    // The mails not examined yet in this run, newest first.
    std::vector<uint32_t> fresh;
    for (uint32_t uid : *ids) {
      if (!run.examined.contains(uid)) fresh.push_back(uid);
    }
    std::sort(fresh.begin(), fresh.end(), std::greater<>());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    const std::size_t batchMails = std::max<std::size_t>(1, settings.maxBatchMails);
    for (size_t at = 0; at < fresh.size(); at += batchMails) {
      const auto first = fresh.begin() + static_cast<std::ptrdiff_t>(at);
      const std::vector<uint32_t> batch(
          first, first + static_cast<std::ptrdiff_t>(std::min(batchMails, fresh.size() - at)));
      if (Result<void> done = examineBatch(mailbox, batch, settings, matcher, run, codes); !done) {
        return std::move(done).error();
      }
    }
    if (missing(codes, settings.domains).empty()) return codes;
    if (!pause()) return timedOut();
  }
}

}  // namespace zavrin::imap
