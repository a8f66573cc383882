// smime (below gen-cert): the S/MIME certificate command's configuration record, its output
// options and its run handler (the options are declared in smime.cpp).
#pragma once

#include <string>
#include <vector>

#include "cmd/global.h"

namespace zavrin::cmd {

struct GenCertSmimeConfig {
  std::string Csr;
  std::string CertType;
  std::string RequesterEmail;
  std::string RequesterPassword;
  std::string RequesterTOTPSeed;
  std::string Email;
  std::string FriendlyName;
  std::string GivenName;
  std::string SurName;
  std::string PickupPassword;
};

// The values of the options output-type and output-path, as given (not trimmed).
struct SmimeOutputOptions {
  std::string outputType;
  std::string outputPath;
};

// The smime run handler; works on its own copy of the record. Returns the exit status.
int RunSmime(GenCertSmimeConfig config, const GlobalOptions& global, const SmimeOutputOptions& output);

}  // namespace zavrin::cmd
