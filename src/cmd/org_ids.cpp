#include "cmd/org_ids.h"

#include "cmd/commands.h"
#include "log/log.h"

namespace zavrin::cmd {
namespace {

// The configuration file search of gen-cert and smime (no config option of its own), so that
// the file's api_key reaches this command too; options and the environment still win over it.
// Nothing is back-filled: environment and debug stay the options' own values here.
std::optional<int> readConfigFile() {
  config::Loader& loader = config::Global();
  loader.SetConfigName("cert-generator");
  for (const std::string& dir : config::DefaultSearchDirs()) loader.AddConfigPath(dir);
  auto read = loader.ReadInConfig();
  if (!read) {
    log::Error("Error reading config file", {{"error", read.error()}});
    return 1;
  }
  if (read->found) {
    log::Info("Using config file:", {{"config", read->path}});
  } else {
    log::Info("No configuration file found");
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<cli::Command> NewOrgIDsCommand() {
  auto c = std::make_unique<cli::Command>("org-ids", "List organization IDs available to an API key");
  c->SetRun([](cli::Command& self) {
    if (auto failed = readConfigFile()) return *failed;
    if (auto failed = ReadSecretFiles({"api_key"})) return *failed;
    if (auto failed = CheckBaseURL()) return *failed;
    // Only the key is read: an organization_id this command never uses cannot stop it.
    GlobalOptions global = ReadOptionGlobals(self);
    auto apiKey = config::Global().GetText("api_key");
    if (!apiKey) {
      log::Error("Error reading config file", {{"error", apiKey.error()}});
      return 1;
    }
    global.apiKey = std::move(*apiKey);
    return RunOrgIDs(global);
  });
  return c;
}

}  // namespace zavrin::cmd
