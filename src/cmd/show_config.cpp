// `zavrin config [COMMAND] [flags of COMMAND]`: every setting a command would use, its value and where the value
// comes from, one line each in the form "(ORIGIN) NAME = VALUE":
//
//   (/etc/zavrin/cert-generator.yaml) requester_email = alice@example.com
//   (ZAVRIN_REQUESTER_PASSWORD_FILE) requester_password = <hidden>
//   (--api-key) api_key = <hidden>
//   (default) transaction_type = DV
//
// The origin is the option given, the variable, the secret's _FILE variable, the configuration
// file's path, or "default". A secret's value is never shown, nor its length: only whether one
// is set. Every other value passes the log's redaction too, so a password in a URL stays hidden.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "log/log.h"

namespace zavrin::cmd {
namespace {

constexpr const char* kHidden = "<hidden>";

void printLine(const std::string& origin, const std::string& name, const std::string& value) {
  const std::string line = "(" + origin + ") " + name + " = " + value + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// What the value of an option looks like on its line.
std::string shown(const cli::Option& o, const std::string& value) {
  if (o.secret()) return value.empty() ? "" : kHidden;
  return log::Redact(value);
}

// The command named by the words after config; the root without words. nullptr for an
// unknown word (logged).
const cli::Command* target(const cli::Command& root, const std::vector<std::string>& words) {
  const cli::Command* c = &root;
  for (const std::string& word : words) {
    const cli::Command* sub = c->FindCommand(word);
    if (sub == nullptr || sub->builtin() || (!sub->Runnable() && sub->commands().empty())) {
      log::Error("Unknown command", {{"command", word}});
      return nullptr;
    }
    c = sub;
  }
  return c;
}

// The --config that names the file: the shown command's own when it has one (its options are
// the ones given), else config's.
const cli::Option& configOption(const cli::Command& command, const cli::Command& self) {
  const cli::Option* own = command.FindOption("config");
  return own != nullptr ? *own : *self.FindOption("config");
}

int showConfig(const cli::Command& root, const cli::Command& self) {
  const cli::Command* command = target(root, self.args());
  if (command == nullptr) return 1;
  if (command == &self) command = &root;

  // gen-cert and smime, whose own options have configuration keys, fill them from the loader
  // and back-fill every other option from it; org-ids (no options of its own) and the root read
  // the file for the global keys alone; validation takes its options alone.
  bool keyed = false;
  for (const auto& o : command->ownOptions()) keyed = keyed || !o->configKey().empty();
  const bool backFills = keyed;
  const bool readsFile = keyed || command->ownOptions().empty() || command == &root;

  config::Loader& loader = config::Global();
  static std::unique_ptr<cli::CommandOptions> view;  // the loader keeps its bindings
  view = std::make_unique<cli::CommandOptions>(*command);
  std::vector<std::string> secretKeys;
  for (const cli::Option* o : command->Options()) {
    if (o->configKey().empty()) continue;
    if (command->FindOption(o->name()) == o && !command->IsPersistent(o) && command != &root) {
      if (auto r = loader.BindFlag(o->configKey(), *view, o->name()); !r) {
        log::Error("Failed to bind flag", {{"error", r.error()}});
        return 1;
      }
    }
    if (o->secret()) secretKeys.push_back(o->configKey());
  }
  if (readsFile) {
    if (const std::string& file = configOption(*command, self).TextValue(); !file.empty()) loader.SetConfigFile(file);
    loader.SetConfigName("cert-generator");
    for (const std::string& dir : config::DefaultSearchDirs()) loader.AddConfigPath(dir);
    if (auto r = loader.ReadSecretFiles(secretKeys); !r) {
      log::Error("Failed to read secret file", {{"error", r.error()}});
      return 1;
    }
    if (auto r = loader.ReadInConfig(); !r) {
      log::Error("Error reading config file", {{"error", r.error()}});
      return 1;
    }
  }

  for (const cli::Option* o : command->Options()) {
    if (o->name() == "help" || o->name() == "version") continue;
    const std::string& key = o->configKey();
    // A command that reads no configuration has no use for the global keys either.
    if (!readsFile && !key.empty()) continue;
    if (o->name() == "config") {
      // The file read: named by config's own --config, or found by the search.
      const cli::Option* named = &configOption(*command, self);
      if (named->changed()) printLine("--config", "config", log::Redact(named->TextValue()));
      else if (!loader.filePath().empty()) printLine("search", "config", log::Redact(loader.filePath()));
      else printLine("default", "config", "");
      continue;
    }
    const std::string name = key.empty() ? o->name() : key;
    std::string lookup;  // the loader key the option's value is taken from, if any
    if (readsFile && !key.empty()) lookup = key;
    else if (backFills && !o->commandLineOnly() && loader.IsSet(o->name())) lookup = o->name();
    if (!lookup.empty()) {
      std::string origin = loader.Origin(lookup);
      auto value = loader.Get(lookup);
      std::string text = value ? value->Render() : o->Current().Render();
      if (origin.empty()) origin = "default";
      printLine(origin, name, shown(*o, text));
      continue;
    }
    if (o->changed()) {
      printLine("--" + o->name(), name, shown(*o, o->Current().Render()));
      continue;
    }
    // validation's secrets may come from a file named after the option.
    const std::string fileVariable = loader.EnvName(o->name()) + std::string(config::kSecretFileSuffix);
    if (!backFills && !readsFile && o->secret()) {
      if (auto path = config::ProcessGetenv()(fileVariable); path && !path->empty()) {
        printLine(fileVariable, name, kHidden);
        continue;
      }
    }
    printLine("default", name, shown(*o, o->Current().Render()));
  }

  const bool validation = !readsFile || command == &root;
  for (const config::EnvironmentSetting& s : config::EnvironmentSettings()) {
    if (s.validationOnly && !validation) continue;
    auto value = config::EnvironmentValue(s);
    const std::string name(s.name);
    if (!value) {
      printLine(name, name, log::Redact(config::ProcessGetenv()(name).value_or("")) + " (" + value.error().message() + ")");
    } else if (*value) {
      printLine(name, name, log::Redact(**value));
    } else {
      printLine("default", name, std::string(s.defaultText));
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<cli::Command> NewConfigCommand(const cli::Command& root) {
  auto c = std::make_unique<cli::Command>(
      "config", "Show each setting a command would use, its value and where it comes from");
  c->SetUse("config [COMMAND] [flags of COMMAND]");
  c->SetTakesCommandOptions();
  c->AddText("config", '\0', "", std::string(kConfigHelp)).SetCompletesFiles();
  c->SetRun([&root](cli::Command& self) { return showConfig(root, self); });
  return c;
}

}  // namespace zavrin::cmd
