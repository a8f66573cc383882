// validation: the domain validation command's options and its run handler.
#pragma once

#include <string>
#include <vector>

#include "cmd/global.h"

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
};

// The validation run handler. Returns the exit status.
int RunValidation(const ValidationOptions& options, const GlobalOptions& global);

}  // namespace zavrin::cmd
