// gen-cert: the server certificate command's configuration record, its flag-to-key table and
// its run handler.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/global.h"
#include "config/config.h"

namespace zavrin::cmd {

// Filled by the configuration loading before the run; the run handler reads only this record
// and the global options.
struct GenCertConfig {
  std::vector<std::string> Domains;
  std::string Csr;
  bool Stdin = false;
  std::string TransactionType;
  std::string RequesterEmail;
  std::string RequesterPassword;
  std::string RequesterTOTPSeed;
  std::string ValidatorEmail;
  std::string ValidatorPassword;
  std::string ValidatorTOTPSeed;
  bool Quick = false;
};

// Option name to configuration key.
inline constexpr config::FlagKey kGenCertFlagKeys[] = {
    {"domains", "domains"},
    {"csr", "csr"},
    {"stdin", "stdin"},
    {"transaction-type", "transaction_type"},
    {"quick", "quick"},
    {"requester-email", "requester_email"},
    {"requester-password", "requester_password"},
    {"requester-totp-seed", "requester_totp_seed"},
    {"validator-email", "validator_email"},
    {"validator-password", "validator_password"},
    {"validator-totp-seed", "validator_totp_seed"},
};

// The record's fields by configuration key.
inline std::vector<config::Field> GenCertFields(GenCertConfig& c) {
  return {{"domains", &c.Domains},
          {"csr", &c.Csr},
          {"stdin", &c.Stdin},
          {"transaction_type", &c.TransactionType},
          {"requester_email", &c.RequesterEmail},
          {"requester_password", &c.RequesterPassword},
          {"requester_totp_seed", &c.RequesterTOTPSeed},
          {"validator_email", &c.ValidatorEmail},
          {"validator_password", &c.ValidatorPassword},
          {"validator_totp_seed", &c.ValidatorTOTPSeed},
          {"quick", &c.Quick}};
}

// Where the bundle goes and what follows, from the command line alone: gen-cert shares its
// configuration file and variables with smime, whose output path must not redirect it.
struct GenCertOutput {
  std::string outputPath;              // empty: standard output
  std::optional<long long> renewDays;  // set: ask the CA only when the file's certificate is due
  std::string deployHook;              // not empty: run after a new certificate was written
};

// The option names of GenCertOutput, kept out of the configuration's back-fill.
inline constexpr const char* kGenCertCommandLineOnly[] = {"output-path", "renew-days", "deploy-hook"};

// The gen-cert run handler: obtains the certificate and writes the PEM bundle to standard
// output, or whole to `output.outputPath` (renamed into place only once written), then runs the
// deploy hook. With renewDays, a certificate in that file that covers the domains and ends
// more than renewDays days from now is kept and the CA is not asked. Logs INFO "Issued
// certificate" (serial, notAfter, domains) after a new one. Returns the exit status (failures
// are logged as one ERROR line, status 1).
int RunGenCert(const GenCertConfig& config, const GlobalOptions& global, const GenCertOutput& output = {});

}  // namespace zavrin::cmd
