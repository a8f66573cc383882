// The commands of the tree, built once at start-up, and the helpers they share.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "cli/cli.h"
#include "cmd/global.h"
#include "config/config.h"

namespace zavrin::cmd {

// The whole command tree with the global options, and the process-wide loader set up for it.
// Fails with "Failed to mark flag required" or "Failed to bind flag" wrapping the cause.
Result<std::unique_ptr<cli::Command>> NewRootCommand();

// Each builder declares the command's options, handlers and checks. A failure to mark an
// option required is returned for Execute to report.
Result<std::unique_ptr<cli::Command>> NewGenCertCommand();
std::unique_ptr<cli::Command> NewSmimeCommand();
std::unique_ptr<cli::Command> NewOrgIDsCommand();
Result<std::unique_ptr<cli::Command>> NewValidationCommand();

// The configuration loading run as the pre-run of gen-cert and smime: fills `fields` and
// back-fills the options of `command`, but not `commandLineOnly` nor the global quiet (its
// level is set before the first line is written). On failure logs the ERROR line and returns
// status 1. `view` must stay alive for the rest of the run (the loader keeps the bindings).
std::optional<int> LoadConfiguration(cli::Command& command, cli::CommandOptions& view,
                                     std::span<const config::FlagKey> flagKeys,
                                     std::vector<config::Field> fields,
                                     std::vector<std::string> commandLineOnly = {});

// Reads the files of the secret keys `keys` through the process-wide loader (a ZAVRIN_<KEY>_FILE
// variable serves a key that neither its option nor ZAVRIN_<KEY> sets). On failure logs ERROR
// "Failed to read secret file" and returns status 1.
std::optional<int> ReadSecretFiles(const std::vector<std::string>& keys);

// Checks ZAVRIN_BASE_URL before a command sends anything: on a refusal logs ERROR
// "Invalid ZAVRIN_BASE_URL" and returns status 1.
std::optional<int> CheckBaseURL();

// The global options debug and environment of the command being run, from the options alone
// (api_key and organization_id stay empty).
GlobalOptions ReadOptionGlobals(const cli::Command& command);

// The global options of the command being run: debug and environment from the options,
// api_key and organization_id through the loader. On failure logs the ERROR line.
std::optional<GlobalOptions> ReadGlobals(const cli::Command& command);

}  // namespace zavrin::cmd
