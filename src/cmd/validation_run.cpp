// The validation run handler: triggers the CA's DNS-change validations, collects the codes from
// the mailbox, then validates every domain in a task of its own (publish the code, wait for the
// CA, withdraw the code). The tasks share the read-only DNS provider and one client, whose
// session lock lets their calls run at the same time.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/client.h"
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
enum class Outcome { kConfirmed, kTimedOut, kFailed };

// The state every part of one run shares: whether any ERROR line was logged.
class Run {
 public:
  explicit Run(const ValidationTimings& timings) : timings(timings) {}

  void Error(std::string_view message, const zavrin::Error& error) {
    log::Error(message, {{"error", error}});
    failed_ = true;
  }
  void ErrorDomain(std::string_view message, const std::string& domain) {
    log::Error(message, {{"domain", domain}});
    failed_ = true;
  }
  bool failed() const { return failed_; }

  const ValidationTimings timings;

 private:
  std::atomic<bool> failed_{false};
};

Result<std::unique_ptr<client::Client>> newClient(const ValidationOptions& o, const GlobalOptions& g) {
  return client::NewClient(o.username, o.password, o.totpSeed,
                           {client::WithDebug(g.debug), client::WithRetry(3), client::WithEnvironment(g.environment)});
}

// Removes the served texts that hold an earlier code. Stops at the first text that does not
// make a record (logged; the run goes on); a failed removal is returned.
Result<void> removeOldRecords(Run& run, const std::string& domain, const std::vector<std::string>& texts,
                              const dns::DNSProvider& provider) {
  for (const std::string& text : texts) {
    if (text.find("ZAVRIN-") == std::string::npos) continue;
    auto record = dns::NewTXTRecord(domain, text);
    if (!record) {
      run.Error("Failed to parse TXT record:", record.error());
      return Ok{};
    }
    log::Info("Removing old TXT record", {{"record", text}});
    if (auto r = provider.Delete(domain, {*record}); !r) return r.error();
  }
  return Ok{};
}

// Publishes `code` at `domain`, asks the CA every poll interval until it reports the domain
// validated, then withdraws the record. A wait that runs out leaves the record in place.
Result<Outcome> validate(Run& run, const std::string& domain, const std::string& code,
                         const dns::DNSProvider& provider, client::Client& client) {
  auto served = provider.LookupTxt(domain);
  if (!served) {
    run.Error("Failed to lookup TXT records:", served.error());
    return served.error();
  }
  if (auto r = removeOldRecords(run, domain, *served, provider); !r) return r.error();

  auto record = dns::NewTXTRecord(domain, code);
  if (!record) {
    run.Error("Failed to create TXT record:", record.error());
    return record.error();
  }
  if (auto r = provider.Add(domain, {*record}); !r) {
    run.Error("Failed to add TXT record:", r.error());
    return r.error();
  }
  log::Info("TXT record added. Waiting for validation. This step may take several minutes. (Timeout 5m)",
            {{"domain", domain}, {"code", code}});

  const Clock::time_point waitStart = Clock::now();
  for (;;) {
    bool done = false;
    auto organizations = client.GetOrganizations();
    if (!organizations) {
      run.Error("Failed to get organizations:", organizations.error());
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
    std::this_thread::sleep_for(run.timings.pollInterval);
  }
}

// One domain's task: never throws, reports through the log and the run.
void validationTask(Run& run, const std::string& domain, const std::string& code, const dns::DNSProvider& provider,
                    const Result<std::unique_ptr<client::Client>>& client) {
  if (!client) {
    run.Error("Failed to validate domain:", client.error());
    return;
  }
  auto outcome = validate(run, domain, code, provider, **client);
  if (!outcome) {
    run.Error("Failed to validate domain:", outcome.error());
  } else if (*outcome == Outcome::kTimedOut) {
    run.ErrorDomain("Domain validation timed out; TXT record left in place", domain);
  }
}

// The outcome of the triggers: when the validation started and the domains triggered, in order.
struct Triggered {
  std::chrono::system_clock::time_point validationStart;
  std::vector<std::string> domains;
};

// Lists the organisation's domains and triggers each one that needs validating, sorted by
// domain; the first failure ends the run (logged).
Result<Triggered> triggerValidations(Run& run, const ValidationOptions& o, client::Client& client) {
  auto organizations = client.GetOrganizations();
  if (!organizations) {
    run.Error("Failed to get organizations:", organizations.error());
    return organizations.error();
  }
  Triggered triggered{std::chrono::system_clock::now(), {}};
  std::vector<models::Organization> entries = std::move(*organizations);
  std::sort(entries.begin(), entries.end(),
            [](const models::Organization& a, const models::Organization& b) { return a.Domain < b.Domain; });
  for (const models::Organization& entry : entries) {
    if (!o.domains.empty() && std::find(o.domains.begin(), o.domains.end(), entry.Domain) == o.domains.end()) continue;
    if (IsValidated(entry.Validity, triggered.validationStart)) {
      log::Warn("Domain is already validated", {{"domain", entry.Domain}});
      continue;
    }
    log::Info("Triggering validation for domain", {{"domain", entry.Domain}});
    if (auto r = client.TriggerValidation(entry.OrganizationID, o.email); !r) {
      run.Error("Failed to validate domain:", r.error());
      return r.error();
    }
    triggered.domains.push_back(entry.Domain);
  }
  return triggered;
}

}  // namespace

int RunValidation(const ValidationOptions& o, const GlobalOptions& global, const ValidationTimings& timings) {
  for (const std::string* secret : {&o.password, &o.totpSeed, &o.imapPassword}) log::RegisterSecret(*secret);
  Run run(timings);

  auto provider = dns::NewDNSProvider(o.dns);
  if (!provider) {
    run.Error("Failed to create dns provider", provider.error());
    return 1;
  }
  if (o.domains.size() > kBatchWarningAbove) {
    log::Warn("You are trying to validate more than 10 domains. This is not recommended. You should use smaller batches.");
  }
  auto first = newClient(o, global);
  if (!first) {
    run.Error("Failed to create client:", first.error());
    return 1;
  }
  auto triggered = triggerValidations(run, o, **first);
  if (!triggered) return 1;
  const std::vector<std::string>& domains = triggered->domains;
  if (domains.empty()) {
    log::Info("No domains to validate");
    return run.failed() ? 1 : 0;
  }
  for (const std::string& domain : domains) {
    if (!provider->Configured(domain)) {
      run.ErrorDomain("Domain not configured in dns provider", domain);
      return 1;
    }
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
  auto codes = imap::FetchValidationCodes(fetch);
  if (!codes) {
    run.Error("Failed to fetch validation codes:", codes.error());
    return 1;
  }

  // A fresh login: the first session may have aged while the mails were awaited.
  const Result<std::unique_ptr<client::Client>> second = newClient(o, global);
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
  return run.failed() ? 1 : 0;
}

}  // namespace zavrin::cmd
