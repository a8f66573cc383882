// The configuration loading that gen-cert and smime run before their work: bindings, secret
// files, the file, the record and the back-fill of the options.
#include <algorithm>
#include <limits>

#include "config/config.h"
#include "log/log.h"

namespace zavrin::config {

namespace {

// Keeps the message of `e` for the caller and attaches the log line's text as a LoadFailure;
// nothing is logged here.
Error failure(std::string logMessage, const Error& e) {
  return Error(e.message()).WithDetail(LoadFailure{std::move(logMessage)});
}

// The type of the target pointer picks the conversion, and the target is assigned only after that
// succeeds, so a failed field keeps its former value. Errors are prefixed with the quoted key.
Result<void> fillField(const Field& field, const Value& v) {
  auto wrap = [&](const Error& e) { return Error("'" + std::string(field.key) + "': " + e.message()); };
  if (auto* s = std::get_if<std::string*>(&field.target)) {
    auto r = ToText(v);
    if (!r) return wrap(r.error());
    **s = std::move(*r);
  } else if (auto* b = std::get_if<bool*>(&field.target)) {
    auto r = ToBool(v);
    if (!r) return wrap(r.error());
    **b = *r;
  } else if (auto* n = std::get_if<int*>(&field.target)) {
    auto text = ToText(v);
    if (!text) return wrap(text.error());
    // A number goes through its text form. The bounds are those of int, so the cast below cannot
    // truncate: with a 32-bit int, "2147483648" fails here.
    auto r = ParseDecimal(*text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!r) return wrap(r.error());
    **n = static_cast<int>(*r);
  } else {
    auto r = ToList(v);
    if (!r) return wrap(r.error());
    *std::get<std::vector<std::string>*>(field.target) = std::move(*r);
  }
  return Ok{};
}

}  // namespace

Result<void> LoadCommandConfig(Loader& loader, const CommandLoad& load) {
  loader.SetConfigName("cert-generator");
  for (const std::string& dir : load.searchDirs) loader.AddConfigPath(dir);
  if (!load.configFile.empty()) loader.SetConfigFile(load.configFile);

  // Binding comes first because ReadSecretFiles consults the bindings to pass over keys given on
  // the command line, and Get needs them to reach an option's default.
  for (const FlagKey& fk : load.flagKeys) {
    if (auto r = loader.BindFlag(fk.key, *load.options, std::string(fk.option)); !r) {
      return failure("Failed to bind flag", r.error());
    }
  }

  std::vector<std::string> secretKeys;
  for (const FlagKey& fk : load.flagKeys) {
    if (load.options->Secret(fk.option)) secretKeys.emplace_back(fk.key);
  }
  if (auto r = loader.ReadSecretFiles(secretKeys); !r)
    return failure("Failed to read secret file", r.error());

  auto read = loader.ReadInConfig();
  if (!read) return failure("Error reading config file", read.error());
  if (read->found) {
    log::Info("Using config file:", {{"config", read->path}});
  } else {
    log::Info("No configuration file found");
  }

  // The record is filled before the back-fill: Set marks an option as changed, after which Get
  // would answer from the option instead of the environment or the file. A key without a value
  // leaves its field as it was.
  for (const Field& field : load.fields) {
    auto v = loader.Get(field.key);
    if (!v) continue;
    if (auto r = fillField(field, *v); !r) return failure("Error reading config file", r.error());
  }

  // Back-fill: options not given on the command line take the loader's value under their own
  // name, else under their mapped key, so that the required and group checks see them.
  for (const std::string& name : load.options->Names()) {
    if (load.options->Changed(name)) continue;
    if (std::find(load.commandLineOnly.begin(), load.commandLineOnly.end(), name) !=
        load.commandLineOnly.end()) {
      continue;
    }
    std::optional<Value> v;
    // IsSet does not count an option's default, so an option that no source sets stays unchanged
    // here instead of being set to its own default.
    if (loader.IsSet(name)) {
      v = loader.Get(name);
    } else {
      auto fk = std::find_if(load.flagKeys.begin(), load.flagKeys.end(),
                             [&](const FlagKey& k) { return k.option == name; });
      if (fk != load.flagKeys.end() && loader.IsSet(fk->key)) v = loader.Get(fk->key);
    }
    if (!v) continue;
    if (auto r = load.options->Set(name, v->Render()); !r) return failure("Failed to set flag", r.error());
  }
  return Ok{};
}

}  // namespace zavrin::config
