// The commands of the tree, built once at start-up, and the helpers they share.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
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
// `zavrin config [COMMAND]`: prints every setting COMMAND would use (the root's without one),
// its value (secrets hidden) and where it comes from. `root` must outlive the command.
std::unique_ptr<cli::Command> NewConfigCommand(const cli::Command& root);

// The help text of the config option of gen-cert and smime.
inline constexpr std::string_view kConfigHelp = "config file (default is cert-generator.yaml)";

// The configuration loading run as the pre-run of gen-cert and smime: binds the command's own
// options that have a configuration key, fills `fields` and back-fills the options of `command`,
// but not those read from the command line alone (gen-cert's output options, the global quiet).
// On failure logs the ERROR line and returns status 1. `view` must stay alive for the rest of
// the run (the loader keeps the bindings).
std::optional<int> LoadConfiguration(cli::Command& command, cli::CommandOptions& view,
                                     std::vector<config::Field> fields);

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
