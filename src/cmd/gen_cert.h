// gen-cert: the server certificate command's configuration record and its run handler (the
// options, with their keys and members, are declared in gen_cert.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/global.h"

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

// Where the bundle goes and what follows, from the command line alone: gen-cert shares its
// configuration file and variables with smime, whose output path must not redirect it.
struct GenCertOutput {
  std::string outputPath;              // empty: standard output
  std::optional<long long> renewDays;  // set: ask the CA only when the file's certificate is due
  std::string deployHook;              // not empty: run after a new certificate was written
};

// The gen-cert run handler: obtains the certificate and writes the PEM bundle to standard
// output, or whole to `output.outputPath` (renamed into place only once written), then runs the
// deploy hook. With renewDays, a certificate in that file that covers the domains and ends
// more than renewDays days from now is kept and the CA is not asked. Logs INFO "Issued
// certificate" (serial, notAfter, domains) after a new one. Returns the exit status (failures
// are logged as one ERROR line, status 1).
int RunGenCert(const GenCertConfig& config, const GlobalOptions& global, const GenCertOutput& output = {});

}  // namespace zavrin::cmd
