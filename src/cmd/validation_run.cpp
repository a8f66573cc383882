// The validation run handler: triggers the CA's DNS-change validations, collects the codes from
// the mailbox, then validates every domain in a task of its own (publish the code, wait for the
// CA, withdraw the code). The tasks share the read-only DNS provider and one client, whose
// session lock lets their calls run at the same time.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/client.h"
#include "cmd/login_failure.h"
#include "cmd/signals.h"
#include "cmd/validation.h"
#include "dns/dns.h"
#include "imap/imap.h"
#include "log/log.h"
#include "models/models.h"

namespace zavrin::cmd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchWarningAbove = 10;

// How one domain task ended.
enum class Outcome { kConfirmed, kTimedOut, kInterrupted };

// What every part of one run shares: its waits, and whether the run failed. A run fails when it
// stops early on an ERROR, when a domain task fails or when a domain is not confirmed within
// the wait; an ERROR it recovers from (an unreadable old record, a failed poll of the CA) does
// not fail it.
class Run {
 public:
  explicit Run(const ValidationTimings& timings) : timings(timings) {}

  void Fail() { failed_ = true; }
  bool failed() const { return failed_; }
  // A record a task could not withdraw when the run was interrupted.
  void LeftInPlace() { leftInPlace_ = true; }
  bool leftInPlace() const { return leftInPlace_; }

  const ValidationTimings timings;

 private:
  std::atomic<bool> failed_{false};
  std::atomic<bool> leftInPlace_{false};
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return std::to_string(sig);
  }
}

void logError(std::string_view message, const zavrin::Error& error) { log::Error(message, {{"error", error}}); }

Result<std::unique_ptr<client::Client>> newClient(const ValidationOptions& o, const GlobalOptions& g) {
  return client::NewClient(o.username, o.password, o.totpSeed,
                           {client::WithDebug(g.debug), client::WithRetry(3), client::WithEnvironment(g.environment)});
}

// Removes the served records whose text holds an earlier code, each deleted as the server holds
// it (its strings; the joined text would match nothing for a record of several strings). Stops
// at the first that does not make a record (logged; the run goes on); a failed removal is
// returned.
Result<void> removeOldRecords(const std::string& domain, const std::vector<dns::ServedTxt>& served,
                              const dns::DNSProvider& provider) {
  for (const dns::ServedTxt& txt : served) {
    if (txt.text.find("ZAVRIN-") == std::string::npos) continue;
    auto record = dns::NewTXTRecordFromStrings(domain, txt.strings);
    if (!record) {
      logError("Failed to parse TXT record:", record.error());
      return Ok{};
    }
    log::Info("Removing old TXT record", {{"record", txt.text}});
    if (auto r = provider.Delete(domain, {*record}); !r) return r.error();
  }
  return Ok{};
}

// Publishes `code` at `domain`, asks the CA every poll interval until it reports the domain
// validated, then withdraws the record. A wait that runs out leaves the record in place; a stop
// (SIGINT, SIGTERM) ends the wait and withdraws it, and a stop before the record is published
// publishes nothing.
Result<Outcome> validate(Run& run, const std::string& domain, const std::string& code,
                         const dns::DNSProvider& provider, client::Client& client) {
  auto served = provider.LookupTxtRecords(domain);
  if (!served) {
    logError("Failed to lookup TXT records:", served.error());
    return served.error();
  }
  if (auto r = removeOldRecords(domain, *served, provider); !r) return r.error();

  auto record = dns::NewTXTRecord(domain, code);
  if (!record) {
    logError("Failed to create TXT record:", record.error());
    return record.error();
  }
  if (StopRequested()) return Outcome::kInterrupted;
  if (auto r = provider.Add(domain, {*record}); !r) {
    logError("Failed to add TXT record:", r.error());
    return r.error();
  }
  log::Info("TXT record added. Waiting for validation. This step may take several minutes. (Timeout 5m)",
            {{"domain", domain}, {"code", code}});

  const Clock::time_point waitStart = Clock::now();
  for (;;) {
    if (StopRequested()) {
      if (auto r = provider.Delete(domain, {*record}); !r) {
        run.LeftInPlace();
        return r.error();
      }
      return Outcome::kInterrupted;
    }
    bool done = false;
    auto organizations = client.GetOrganizations();
    if (!organizations) {
      logError("Failed to get organizations:", organizations.error());  // the next pass asks again
    } else {
      const auto now = std::chrono::system_clock::now();
      for (const models::Organization& entry : *organizations) {
        if (entry.Domain != domain || !IsValidated(entry.Validity, now)) continue;
        log::Info("Domain is validated. Removing TXT record again.", {{"domain", domain}});
        if (auto r = provider.Delete(domain, {*record}); !r) return r.error();
        done = true;
      }
    }
    if (done) return Outcome::kConfirmed;
    // Bounded: about confirmationLimit / pollInterval questions to the CA (60 by default).
    if (Clock::now() - waitStart >= run.timings.confirmationLimit) return Outcome::kTimedOut;
    SleepUnlessStopped(run.timings.pollInterval);  // a stop wakes it; the next pass withdraws
  }
}

// One domain's task: never throws, reports through the log and the run.
void validationTask(Run& run, const std::string& domain, const std::string& code, const dns::DNSProvider& provider,
                    const Result<std::unique_ptr<client::Client>>& client) {
  if (!client) {
    logError("Failed to validate domain:", client.error());
    run.Fail();
    return;
  }
  auto outcome = validate(run, domain, code, provider, **client);
  if (!outcome) {
    logError("Failed to validate domain:", outcome.error());
    run.Fail();
  } else if (*outcome == Outcome::kTimedOut) {
    log::Error("Domain validation timed out; TXT record left in place", {{"domain", domain}});
    run.Fail();
  }
}

// The outcome of the triggers: when the validation started and the domains triggered, in order.
struct Triggered {
  std::chrono::system_clock::time_point validationStart;
  std::vector<std::string> domains;
};

// Whether the zones file can serve `domain`: a zone entry covers it and that entry's secret
// decodes. Checked for every domain before the first trigger, so that a zones file that would
// fail the run later (a misspelt key, a missing entry, a secret that is no base64) fails it
// before the CA is asked for anything; the lines are those the later checks would log.
bool zonesServe(const dns::DNSProvider& provider, const std::string& domain) {
  if (!provider.Configured(domain)) {
    log::Error("Domain not configured in dns provider", {{"domain", domain}});
    return false;
  }
  if (auto secret = provider.CheckSecret(domain); !secret) {
    logError("Failed to validate domain:", secret.error());
    return false;
  }
  return true;
}

// Descriptors one domain task holds open at once: it does one thing at a time (a DNS look-up or
// update, an HTTPS request), each over a socket of its own that is closed when it ends.
constexpr rlim_t kDescriptorsPerTask = 1;
// Descriptors the run opens beside those of its tasks and those open when the check runs: the
// second client's transfer loop (a wake-up pair) and a name resolution of the CA's host (a
// socket pair, a look-up socket, the hosts file); the mailbox connection is closed before the
// tasks start.
constexpr rlim_t kDescriptorsBesideTasks = 8;

// How many descriptors are open in this process now; 3 when /proc cannot say.
rlim_t openDescriptors() {
  std::error_code ec;
  rlim_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec || n == 0 ? 3 : n - 1;  // less the listing's own descriptor
}

// Whether the limit of open files (already raised to its hard limit at start) can hold a task
// for each of `domains` domains at once. Checked before the first trigger, so that a run that
// would lose tasks to "Too many open files" halfway asks the CA for nothing; when it cannot,
// logs how many domains the limit allows (for example 8 open and a limit of 1024 allow 1008).
bool descriptorsSuffice(size_t domains) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return true;
  const rlim_t taken = openDescriptors() + kDescriptorsBesideTasks;
  const rlim_t allowed = files.rlim_cur > taken ? (files.rlim_cur - taken) / kDescriptorsPerTask : 0;
  if (domains <= allowed) return true;
  log::Error("Too many domains for the limit of open files",
             {{"domains", static_cast<unsigned long long>(domains)},
              {"allowed", static_cast<unsigned long long>(allowed)},
              {"limit", static_cast<unsigned long long>(files.rlim_cur)},
              {"hint", "raise the limit with ulimit -n, or validate fewer domains at once"}});
  return false;
}

// Lists the organisation's domains and triggers each one that needs validating, sorted by
// domain, once the zones file is known to serve every one of them; the first failure ends the
// run (logged).
Result<Triggered> triggerValidations(const ValidationOptions& o, client::Client& client,
                                     const dns::DNSProvider& provider) {
  auto organizations = client.GetOrganizations();
  if (!organizations) {
    logError("Failed to get organizations:", organizations.error());
    return organizations.error();
  }
  Triggered triggered{std::chrono::system_clock::now(), {}};
  std::vector<models::Organization> entries = std::move(*organizations);
  std::sort(entries.begin(), entries.end(),
            [](const models::Organization& a, const models::Organization& b) { return a.Domain < b.Domain; });
  std::vector<const models::Organization*> selected;
  for (const models::Organization& entry : entries) {
    if (!o.domains.empty() && std::find(o.domains.begin(), o.domains.end(), entry.Domain) == o.domains.end()) continue;
    if (IsValidated(entry.Validity, triggered.validationStart)) {
      log::Warn("Domain is already validated", {{"domain", entry.Domain}});
      continue;
    }
    selected.push_back(&entry);
  }
  if (!descriptorsSuffice(selected.size())) return zavrin::Error("too many domains for the limit of open files");
  for (const models::Organization* entry : selected) {
    if (!zonesServe(provider, entry->Domain)) return zavrin::Error("the zones file does not serve " + entry->Domain);
  }
  for (const models::Organization* entry : selected) {
    log::Info("Triggering validation for domain", {{"domain", entry->Domain}});
    if (auto r = client.TriggerValidation(entry->OrganizationID, o.email); !r) {
      logError("Failed to validate domain:", r.error());
      return r.error();
    }
    triggered.domains.push_back(entry->Domain);
  }
  return triggered;
}

}  // namespace

int RunValidation(const ValidationOptions& o, const GlobalOptions& global, const ValidationTimings& timings) {
  for (const std::string* secret : {&o.password, &o.totpSeed, &o.imapPassword}) log::RegisterSecret(*secret);
  Run run(timings);

  dns::ProviderOptions dnsOptions;
  dnsOptions.resolver = o.dnsResolver;
  auto provider = dns::NewDNSProvider(o.dns, std::move(dnsOptions));
  if (!provider) {
    logError("Failed to create dns provider", provider.error());
    return 1;
  }
  if (o.domains.size() > kBatchWarningAbove) {
    log::Warn("You are trying to validate more than 10 domains. This is not recommended. You should use smaller batches.");
  }
  auto first = newClient(o, global);
  if (!first) {
    LogLoginFailure("Failed to create client:", first.error(), o.username, !o.totpSeed.empty());
    return 1;
  }
  auto triggered = triggerValidations(o, **first, *provider);
  if (!triggered) return 1;
  const std::vector<std::string>& domains = triggered->domains;
  if (domains.empty()) {
    log::Info("No domains to validate");
    return 0;
  }
  log::Info("Validation triggered for domains", {{"domains", log::Value::List(domains)}});
  log::Info("Waiting for validation codes");

  imap::FetchOptions fetch;
  fetch.host = o.imapHost;
  fetch.username = o.imapUsername;
  fetch.password = o.imapPassword;
  fetch.port = o.imapPort;
  fetch.debug = global.debug;
  fetch.graceDelta = o.graceDelta;
  fetch.validationStart = triggered->validationStart;
  fetch.domains = domains;
  fetch.pollInterval = timings.pollInterval;
  fetch.mailTimeout = std::chrono::seconds(o.mailTimeout);
  auto codes = imap::FetchValidationCodes(fetch);
  if (!codes) {
    logError("Failed to fetch validation codes:", codes.error());
    return 1;
  }

  // A fresh login: the first session may have aged while the mails were awaited.
  const Result<std::unique_ptr<client::Client>> second = newClient(o, global);
  // Until here a signal ends the process at once: nothing is published yet. From here the
  // first SIGINT or SIGTERM stops the tasks, which withdraw what they published; a second one
  // still ends the process at once.
  const StopScope stopScope;
  // glibc gives threads that contend for the allocator arenas of their own, up to 8 per core;
  // with a task per domain they keep growing and trimming them, and the page-table changes of
  // that are paid on every core. Eight arenas, measured with 500 domains on 15 cores under load
  // (bench/validation.sh build 500 2, three runs each): CPU 15.0 s against 16.6 s, peak RSS
  // 140-150 MB against 190-240 MB; four arenas saved no CPU, two cost 45 % more, one three
  // times as much; a 32 MiB M_TOP_PAD saved CPU but doubled the peak RSS.
  ::mallopt(M_ARENA_MAX, 8);
  std::vector<std::thread> tasks;
  tasks.reserve(codes->size());
  for (const auto& [domain, code] : *codes) {
    log::Info("Got validation code", {{"domain", domain}, {"code", code.Code}});
    try {
      tasks.emplace_back(validationTask, std::ref(run), domain, code.Code, std::cref(*provider), std::cref(second));
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): this domain is validated here instead.
      validationTask(run, domain, code.Code, *provider, second);
    }
  }
  for (std::thread& t : tasks) t.join();
  if (const int sig = StopSignal(); sig != 0) {
    if (run.leftInPlace()) {
      log::Warn("Interrupted; some published TXT records are left in place", {{"signal", signalName(sig)}});
    } else {
      log::Warn("Interrupted; withdrew published TXT records", {{"signal", signalName(sig)}});
    }
    return 128 + sig;
  }
  return run.failed() ? 1 : 0;
}

}  // namespace zavrin::cmd
