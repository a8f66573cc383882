// The root command: builds the command tree and the loader settings once, runs the framework and
// turns its outcome into the process exit status.
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/plugins.h"
#include "cmd/signals.h"
#include "cmd/versions.h"
#include "log/log.h"

namespace zavrin::cmd {

namespace {

using GlobalRow = cli::OptionRow<GlobalOptions>;
using cli::OptionType;

// The global options, inherited by every command. api_key and organization_id are read through
// the loader (ReadGlobals), so their options fill no member directly.
constexpr GlobalRow kGlobalOptions[] = {
    {"debug", 'd', OptionType::kBool, "", "Enable debug mode", "", &GlobalOptions::debug},
    {"environment", 'e', OptionType::kText, "production", "Environment to use (production, staging, devel)", "",
     &GlobalOptions::environment, 0, "production staging devel"},
    {"api-key", '\0', OptionType::kText, "",
     "ZAVRIN API key (can also be set via ZAVRIN_API_KEY or config key api_key)", "api_key", {}, cli::kSecret},
    {"organization-id", '\0', OptionType::kText, "",
     "ZAVRIN Organization ID (can also be set via ZAVRIN_ORGANIZATION_ID or config key organization_id)",
     "organization_id"},
    // Its level is set before the first line is written, so not even the configuration loading
    // can set it.
    {"quiet", 'q', OptionType::kBool, "", "Write only warnings and errors to the log (standard error)", "", {},
     cli::kCommandLineOnly},
};

// Gives every runnable command below `command` a pre-run that first sets the log level from
// -q (so that not even the configuration loading's lines appear), then runs the command's own
// pre-run, then refuses an unknown environment name: after the configuration loading, which
// may set it from ZAVRIN_ENVIRONMENT or the file, and before anything is sent.
void addCommonPreRun(cli::Command& command) {
  for (const auto& child : command.commands()) addCommonPreRun(*child);
  if (!command.Runnable()) return;
  command.SetPreRun([own = command.preRun()](cli::Command& self) -> std::optional<int> {
    log::SetQuiet(self.FindOption("quiet")->BoolValue());
    if (own) {
      if (auto stop = own(self)) return stop;
    }
    if (auto r = client::CheckEnvironment(self.FindOption("environment")->TextValue()); !r) {
      log::Error("Invalid environment", {{"error", r.error()}});
      return 1;
    }
    return std::nullopt;
  });
}

}  // namespace

std::optional<int> LoadConfiguration(cli::Command& command, cli::CommandOptions& view,
                                     std::vector<config::Field> fields) {
  config::CommandLoad load;
  load.options = &view;
  for (const cli::Option* o : command.Options()) {
    if (o->commandLineOnly()) load.commandLineOnly.push_back(o->name());
  }
  // The command's own keys; the global ones are bound once for the process (NewRootCommand).
  for (const auto& o : command.ownOptions()) {
    if (!o->configKey().empty()) load.flagKeys.push_back({o->name(), o->configKey()});
  }
  load.configFile = command.FindOption("config")->TextValue();
  load.fields = std::move(fields);
  auto r = config::LoadCommandConfig(config::Global(), load);
  if (r) return std::nullopt;
  const auto* failure = r.error().Find<config::LoadFailure>();
  log::Error(failure ? failure->logMessage : "Error reading config file", {{"error", r.error()}});
  return 1;
}

std::optional<int> ReadSecretFiles(const std::vector<std::string>& keys) {
  if (auto r = config::Global().ReadSecretFiles(keys); !r) {
    log::Error("Failed to read secret file", {{"error", r.error()}});
    return 1;
  }
  return std::nullopt;
}

std::optional<int> CheckBaseURL() {
  if (auto r = client::CheckBaseURL(); !r) {
    // The check runs in the CA plugin; when that cannot be loaded, its ERROR line was written.
    if (r.error().Find<PluginLoadFailure>()) return 1;
    log::Error("Invalid ZAVRIN_BASE_URL", {{"error", r.error()}});
    return 1;
  }
  return std::nullopt;
}

GlobalOptions ReadOptionGlobals(const cli::Command& command) {
  GlobalOptions g;
  cli::FillFromOptions<GlobalOptions>(command, kGlobalOptions, g);
  return g;
}

std::optional<GlobalOptions> ReadGlobals(const cli::Command& command) {
  GlobalOptions g = ReadOptionGlobals(command);
  if (ReadSecretFiles({"api_key"})) return std::nullopt;
  auto apiKey = config::Global().GetText("api_key");
  auto orgID = config::Global().GetText("organization_id");
  for (const auto* r : {&apiKey, &orgID}) {
    if (!r->ok()) {
      log::Error("Error reading config file", {{"error", r->error()}});
      return std::nullopt;
    }
  }
  g.apiKey = *apiKey;
  g.organizationID = *orgID;
  return g;
}

Result<std::unique_ptr<cli::Command>> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("zavrin");
  // The library lines come from the CA plugin; they are empty only when it cannot be loaded,
  // whose ERROR line is then written, and the run ends with status 1.
  root->SetVersion(ZAVRIN_VERSION, []() -> std::optional<std::string> {
    std::string lines = LibraryVersions();
    if (lines.empty()) return std::nullopt;
    return lines;
  });

  auto genCert = NewGenCertCommand();
  if (!genCert) return Error("Failed to mark flag required", genCert.error());
  cli::Command& genCertCmd = root->AddCommand(std::move(*genCert));
  genCertCmd.AddCommand(NewSmimeCommand());
  root->AddCommand(NewOrgIDsCommand());

  // The global options declare no required option, so this cannot fail.
  (void)cli::AddOptions<GlobalOptions>(*root, kGlobalOptions, /*persistent=*/true);
  config::Loader& loader = config::Global();
  loader.SetEnvPrefix("ZAVRIN");
  loader.SetEnvKeyReplacer("-.", '_');
  loader.AutomaticEnv();
  // The loader keeps the bindings for the rest of the process, so the view lives as long (one
  // tree is built per process).
  static cli::CommandOptions* rootOptions = nullptr;
  rootOptions = new cli::CommandOptions(*root);
  for (const auto& option : root->ownOptions()) {
    if (option->configKey().empty()) continue;
    if (auto r = loader.BindFlag(option->configKey(), *rootOptions, option->name()); !r) {
      return Error("Failed to bind flag", r.error());
    }
  }

  auto validation = NewValidationCommand();
  if (!validation) return Error("Failed to mark flag required", validation.error());
  root->AddCommand(std::move(*validation));
  root->AddCommand(NewConfigCommand(*root));
  addCommonPreRun(*root);
  return root;
}

int Execute(int argc, char** argv) {
  PrepareProcess();
  auto root = NewRootCommand();
  if (!root) {
    const Error& cause = *root.error().cause();
    log::Error(root.error().message(), {{"error", cause}});
    return 1;
  }

  // Secret values are blanked in argv once parsed, so that the process list does not show them.
  cli::Outcome outcome = cli::Execute(**root, argc, argv);
  switch (outcome.kind) {
    case cli::Outcome::Kind::kHelp: return 0;
    case cli::Outcome::Kind::kFrameworkError: return 1;
    case cli::Outcome::Kind::kStopped:
    case cli::Outcome::Kind::kRan: return outcome.status;
  }
  return 1;
}

}  // namespace zavrin::cmd
