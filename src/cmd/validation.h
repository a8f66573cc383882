// validation: the domain validation command's options, its run handler and the rule that tells
// a validated domain from one that needs validating again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/global.h"
#include "config/config.h"

namespace zavrin::cmd {

// The options of the command, as given (validation reads no configuration file).
struct ValidationOptions {
  std::string imapHost;
  int imapPort = 993;
  std::string imapUsername;
  std::string imapPassword;
  std::string username;
  std::string password;
  std::string totpSeed;
  std::vector<std::string> domains;
  std::string email;
  std::string dns;  // path of the zones file
  int graceDelta = 1;  // seconds
  int mailTimeout = 1800;  // seconds the code mails are waited for; 0: no limit
  std::string dnsResolver;  // host:port for TXT look-ups; empty: the provider's default
};

// The waits of a run. The defaults are the real ones; tests shorten them through
// ZAVRIN_VALIDATION_POLL_INTERVAL_MS and ZAVRIN_VALIDATION_TIMEOUT_MS.
struct ValidationTimings {
  // The pause between two mailbox searches and between two questions to the CA.
  std::chrono::milliseconds pollInterval{5000};
  // How long a domain task waits for the CA to report the domain validated.
  std::chrono::milliseconds confirmationLimit{300000};
};

// The timings of this process: the defaults, each replaced by its environment variable when
// that is set. A value that is not a whole number of milliseconds from 1 to 86400000 fails,
// naming the variable (config::EnvironmentNumber).
Result<ValidationTimings> ValidationTimingsFromEnvironment(const config::Getenv& getenv = config::ProcessGetenv());

// Whether an organisation entry's validity (yyyy-mm-ddThh:mm:ss read as UTC, an optional
// fraction of a second, nothing else) lies more than 30 days after `now`. An empty or
// unreadable text is not validated.
bool IsValidated(std::string_view validity, std::chrono::system_clock::time_point now);

// The validation run handler. Returns the exit status: 0 when every triggered domain was
// confirmed or none needed validation, whatever the run recovered from on the way (a failed
// question to the CA, an unreadable old record); 1 when the run stopped early on an ERROR, a
// domain task failed or a domain was not confirmed within the wait.
int RunValidation(const ValidationOptions& options, const GlobalOptions& global,
                  const ValidationTimings& timings = {});

}  // namespace zavrin::cmd
