// The layered configuration loader: command-line options over ZAVRIN_ environment variables over
// one YAML configuration file over option defaults, and the configuration loading that gen-cert
// and smime run before their work. Single-threaded: the process-wide loader is used from the
// main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/result.h"

namespace zavrin::config {

// A value held by the loader: a text, a list or a mapping (file values may nest). Booleans and
// numbers from options are held in their text form ("true", "993").
struct Value {
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;  // keys lowered, in file order
  std::variant<std::string, List, Map> data;

  static Value Text(std::string s) { return Value{std::move(s)}; }
  static Value TextList(const std::vector<std::string>& items);

  // The default text form: a text as it stands, a list as "[a b]", a mapping as "map[k:v]"
  // with the keys sorted.
  std::string Render() const;
};

// A lenient conversion of a loader value. Booleans accept 1 t T TRUE true True and 0 f F FALSE
// false False, and the empty text as false; a text becomes a list by splitting at every comma
// (no trimming; the empty text is the empty list). A mapping, or a list where a text or boolean
// is expected, fails.
Result<std::string> ToText(const Value& v);
Result<bool> ToBool(const Value& v);
Result<std::vector<std::string>> ToList(const Value& v);
// Boolean text forms alone (shared with option parsing).
std::optional<bool> ParseBool(std::string_view text);

// An integer written in decimal: an optional "-" and the digits 0 to 9, nothing else (no
// space, no "+", no "0x"), within [min, max]. Leading zeros are read as decimal, so "0993" is
// 993: a number padded to a width means that number to whoever wrote it, never octal. Fails with
// "not a decimal integer" or "value out of range".
Result<long long> ParseDecimal(std::string_view text, long long min, long long max);

// A command's options as the loader sees them: the command's own options, the inherited global
// ones and the help option. Implemented by the command-line layer.
class OptionSet {
 public:
  virtual ~OptionSet() = default;
  // All option names, sorted.
  virtual std::vector<std::string> Names() const = 0;
  virtual bool Has(std::string_view name) const = 0;
  // Whether the option was given on the command line or set by Set.
  virtual bool Changed(std::string_view name) const = 0;
  // Whether the option holds a secret (its value may then come from a file, see ReadSecretFiles).
  virtual bool Secret(std::string_view) const { return false; }
  // The current value (the default while the option is not changed); nullopt for an unknown name.
  virtual std::optional<Value> Current(std::string_view name) const = 0;
  // Sets the option from text as if it had been typed; the option then counts as changed.
  virtual Result<void> Set(std::string_view name, std::string_view text) = 0;
};

// Looks up an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The process's own environment: the one place the tool reads a variable from.
Getenv ProcessGetenv();

// A setting read from the environment alone, with no option and no configuration key. Every
// such setting is read by one rule (EnvironmentValue): a variable unset or set to the empty text
// takes the default; a number is decimal digits within [min, max], anything else fails the run.
struct EnvironmentSetting {
  enum Kind { kText, kSeconds, kMilliseconds };
  std::string_view name;         // the variable: "ZAVRIN_CONNECT_TIMEOUT"
  Kind kind;
  long long min, max;            // numbers only
  std::string_view defaultText;  // what holds when it is not set; empty: nothing
  std::string_view meaning;      // for the manual, the README and `zavrin config`
  bool validationOnly;           // read by validation alone
};

// The table of every environment-only setting, in the order the manual lists them.
std::span<const EnvironmentSetting> EnvironmentSettings();
// The row of the variable `name`; nullptr for none.
const EnvironmentSetting* FindEnvironmentSetting(std::string_view name);
// The variable's text as set (nullopt: unset or empty). A number outside the rule fails with
// "invalid <NAME> <value>: want a whole number of seconds from 1 to 86400" (or milliseconds).
Result<std::optional<std::string>> EnvironmentValue(const EnvironmentSetting& setting,
                                                    const Getenv& getenv = ProcessGetenv());
// The value of a numeric setting by name; nullopt when unset. Fails as EnvironmentValue does.
Result<std::optional<long long>> EnvironmentNumber(std::string_view name, const Getenv& getenv = ProcessGetenv());

// The suffix of the environment variable that names a secret's file: ZAVRIN_API_KEY_FILE.
inline constexpr std::string_view kSecretFileSuffix = "_FILE";

// The secret in the file named by the environment variable `variable`; nullopt when that is
// unset or empty. The value is the file's content with one trailing line feed removed, and is
// registered with the log's redaction at once. The file is read as files::ReadRegularFile reads
// it; a file that cannot be read, or whose value is empty, fails with the variable, the path and
// the reason ("ZAVRIN_API_KEY_FILE: open /run/key: No such file or directory"). A file that its
// group or others may read logs WARN "Secret file is readable by group or others" with
// `variable` and `path`, and is used.
Result<std::optional<std::string>> ReadSecretFile(const std::string& variable,
                                                  const Getenv& getenv = nullptr);

// The result of ReadInConfig.
struct FileRead {
  bool found = false;  // false: the search found no file (not an error)
  std::string path;    // the file read
};

// The layered loader (one process-wide instance, see Global()).
class Loader {
 public:
  explicit Loader(Getenv getenv = nullptr, std::string workingDir = "");

  // Environment settings: variable of key k is prefix + "_" + upper(k) with every character of
  // `from` replaced by `to`; with automatic look-up on, every key is looked up in the environment.
  void SetEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }
  void SetEnvKeyReplacer(std::string from, char to);
  void AutomaticEnv() { automaticEnv_ = true; }
  // The environment variable name of `key` under the settings above.
  std::string EnvName(std::string_view key) const;

  // Binds `key` to option `option` of `options` (which must outlive the loader's use): the key's
  // value is the option's whenever the option was changed, and the option's default otherwise.
  // Fails when the option set has no such option.
  Result<void> BindFlag(std::string_view key, const OptionSet& options, std::string option);

  void SetConfigName(std::string name) { configName_ = std::move(name); }
  // Names the file to read, used as given; the search directories are then not searched.
  void SetConfigFile(std::string path) { configFile_ = std::move(path); }
  // Adds a search directory: "$HOME" and other environment references are expanded, the path is
  // made absolute from the working directory and cleaned; a directory already added is skipped.
  void AddConfigPath(std::string_view dir);
  const std::vector<std::string>& ConfigPaths() const { return configPaths_; }

  // Secrets from files, for the secret keys in `keys` that a run reads: a key whose bound option
  // was not given and whose environment variable is not set takes, when the variable with "_FILE"
  // appended is set, the content of the file it names (ReadSecretFile) as its environment value.
  // The precedence is then: option, ZAVRIN_<KEY>, ZAVRIN_<KEY>_FILE, configuration file. A file
  // that another key or an earlier call read is not read again. Fails as ReadSecretFile does.
  Result<void> ReadSecretFiles(const std::vector<std::string>& keys);

  // Finds and parses the configuration file (every file is read as YAML; keys are lowered).
  // Without a named file, a search that finds nothing is not an error (found = false).
  Result<FileRead> ReadInConfig();

  // Whether the loader has a value under `key`: a bound option that was changed, a non-empty
  // environment variable (automatic look-up), or a file key whose value is not null.
  bool IsSet(std::string_view key) const;
  // The value under `key` by precedence, the bound option's default last; nullopt when none.
  std::optional<Value> Get(std::string_view key) const;

  Result<std::string> GetText(std::string_view key) const;

  // Where Get's value under `key` comes from: the option given ("--requester-email"), the
  // variable ("ZAVRIN_REQUESTER_EMAIL"), the secret's file variable ("ZAVRIN_API_KEY_FILE"), the
  // configuration file's path, or the default ("default"); empty when there is no value.
  std::string Origin(std::string_view key) const;
  // The configuration file ReadInConfig read; empty when none.
  const std::string& filePath() const { return filePath_; }

 private:
  struct Binding {
    const OptionSet* options;
    std::string option;
  };
  std::optional<std::string> env(std::string_view key) const;
  std::string expandPath(std::string_view dir) const;

  Getenv getenv_;
  std::string workingDir_;
  std::string envPrefix_;
  std::string replaceFrom_;
  char replaceTo_ = '_';
  bool automaticEnv_ = false;
  std::map<std::string, Binding, std::less<>> bindings_;
  std::string configName_;
  std::string configFile_;
  std::vector<std::string> configPaths_;
  // The file's top-level values as parsed, converted only when a key is read: a document whose
  // aliases stand for up to the node bound costs no copy of the keys no command reads.
  std::map<std::string, YAML::Node, std::less<>> file_;
  std::map<std::string, std::string, std::less<>> secretFiles_;  // by the key's variable name
  std::string filePath_;
};

// The process-wide loader, reading the real environment.
Loader& Global();

// The file extensions tried in each search directory, in order; the bare name comes after them.
extern const char* const kConfigExtensions[12];

// The search directories of the configuration file, in order.
std::vector<std::string> DefaultSearchDirs();

// One entry of a command's flag-to-key table.
struct FlagKey {
  std::string_view option;
  std::string_view key;
};

// One field of a configuration record, filled under `key`.
using FieldTarget = std::variant<std::string*, bool*, std::vector<std::string>*, int*>;
struct Field {
  std::string_view key;
  FieldTarget target;
};

// Attached to every error of LoadCommandConfig: the message of the ERROR line the caller writes
// ("Failed to bind flag", "Failed to read secret file", "Error reading config file", "Failed to
// set flag").
struct LoadFailure {
  std::string logMessage;
};

// What one command's configuration loading works on.
struct CommandLoad {
  OptionSet* options = nullptr;           // the command's options, after parsing
  std::vector<FlagKey> flagKeys;          // the command's flag-to-key table
  std::string configFile;                 // the value of the command's config option
  std::vector<Field> fields;              // the command's configuration record
  // Options read from the command line alone: never back-filled from the environment or the
  // file, under their own name or any key (a shared file's output_path must not redirect a
  // command that only shares the file).
  std::vector<std::string> commandLineOnly;
  std::vector<std::string> searchDirs = DefaultSearchDirs();
};

// The configuration loading run before gen-cert and smime: binds the table, reads the secret
// files of the table's secret options (ReadSecretFiles), reads the configuration file
// (logging INFO "Using config file:" or "No configuration file found"), fills the record by
// precedence and back-fills every unchanged option but the command-line-only ones, in name
// order, from the loader. Errors carry
// a LoadFailure; the caller logs them and ends the process.
Result<void> LoadCommandConfig(Loader& loader, const CommandLoad& load);

}  // namespace zavrin::config
