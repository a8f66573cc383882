// The command-line layer: a tree of commands with typed options, POSIX-style option parsing,
// per-command pre-run and run handlers, the required-option and option-group checks, help,
// usage and shell completion. Single-threaded: built and run on the main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace zavrin::cli {

enum class OptionType { kBool, kText, kInt, kList };

// One option: its name, shorthand, type, default, help text and current value. An option counts
// as changed once it was given on the command line or set through Set.
class Option {
 public:
  Option(std::string name, char shorthand, OptionType type, std::string defaultText, std::string help);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // '\0' when none
  OptionType type() const { return type_; }
  const std::string& help() const { return help_; }
  const std::string& defaultText() const { return defaultText_; }
  bool changed() const { return changed_; }
  // A secret option (password, TOTP seed, API key): every value it is set to is registered with
  // the log's redaction, and Execute(root, argc, argv) blanks its values in the process's
  // argument memory.
  void SetSecret() { secret_ = true; }
  bool secret() const { return secret_; }

  // Sets the value from text as typed: booleans take 1 t T TRUE true True 0 f F FALSE false
  // False, integers in decimal digits alone (config::ParseDecimal) within the range of int, lists split at
  // commas and add to the values given before. Fails with `invalid argument "<text>" for "<-x, --name>" flag: <reason>`.
  Result<void> Set(std::string_view text);

  bool BoolValue() const { return bool_; }
  long long IntValue() const { return int_; }
  const std::string& TextValue() const { return text_; }
  const std::vector<std::string>& ListValue() const { return list_; }
  // The value in the loader's form (booleans and integers as text).
  config::Value Current() const;

  // Completion hints for the shells: the fixed set of values offered after the option, or file
  // names. Without either, a value-taking option is offered nothing.
  Option& SetCompletionValues(std::vector<std::string> values);
  Option& SetCompletesFiles();
  const std::vector<std::string>& completionValues() const { return completionValues_; }
  bool completesFiles() const { return completesFiles_; }

  // The configuration key the option is read under besides the command line (its variable is
  // ZAVRIN_ and the key in capitals); empty for none.
  void SetConfigKey(std::string key) { configKey_ = std::move(key); }
  const std::string& configKey() const { return configKey_; }
  // Read from the command line alone: never set from the environment or a file.
  void SetCommandLineOnly() { commandLineOnly_ = true; }
  bool commandLineOnly() const { return commandLineOnly_; }

 private:
  std::string name_;
  char shorthand_;
  OptionType type_;
  std::string defaultText_;
  std::string help_;
  bool changed_ = false;
  bool secret_ = false;
  bool bool_ = false;
  long long int_ = 0;
  std::string text_;
  std::vector<std::string> list_;
  std::vector<std::string> completionValues_;
  bool completesFiles_ = false;
  std::string configKey_;
  bool commandLineOnly_ = false;
};

class Command;
// Runs before the checks of required options and groups; a returned status ends the run.
using PreRun = std::function<std::optional<int>(Command&)>;
// The command's work; returns the process exit status.
using Run = std::function<int(Command&)>;

// One command of the tree. Options added as persistent are inherited by every command below;
// each command has its own help option (-h, --help).
class Command {
 public:
  explicit Command(std::string name, std::string shortHelp = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const std::string& shortHelp() const { return short_; }
  void SetLongHelp(std::string text) { long_ = std::move(text); }
  const std::string& longHelp() const { return long_; }
  void SetUse(std::string use) { use_ = std::move(use); }  // the usage line after the path
  const std::string& use() const { return use_; }
  Command* parent() const { return parent_; }
  // The command's words from the root, separated by spaces: "zavrin gen-cert smime".
  std::string Path() const;

  // Attaches `child` below this command and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  Command* FindCommand(std::string_view name) const;

  Option& AddBool(std::string name, char shorthand, bool def, std::string help, bool persistent = false);
  Option& AddText(std::string name, char shorthand, std::string def, std::string help, bool persistent = false);
  Option& AddInt(std::string name, char shorthand, long long def, std::string help, bool persistent = false);
  Option& AddList(std::string name, char shorthand, std::string help, bool persistent = false);

  // The options in effect, sorted by name: own, persistent ones of the ancestors, and help.
  std::vector<Option*> Options() const;
  Option* FindOption(std::string_view name) const;
  // Own options only (local and persistent), in declaration order.
  const std::vector<std::unique_ptr<Option>>& ownOptions() const { return options_; }
  bool IsPersistent(const Option* option) const;

  // Marks an own option required; fails with "no such flag -<name>" when there is none.
  Result<void> MarkRequired(std::string_view name);
  const std::vector<std::string>& required() const { return required_; }
  // Option groups, checked after the pre-run: at most one given / at least one given.
  Result<void> MarkMutuallyExclusive(std::vector<std::string> names);
  Result<void> MarkOneRequired(std::vector<std::string> names);
  const std::vector<std::vector<std::string>>& exclusiveGroups() const { return exclusive_; }
  const std::vector<std::vector<std::string>>& oneRequiredGroups() const { return oneRequired_; }

  void SetPreRun(PreRun preRun) { preRun_ = std::move(preRun); }
  void SetRun(Run run) { run_ = std::move(run); }
  const PreRun& preRun() const { return preRun_; }
  const Run& run() const { return run_; }
  bool Runnable() const { return static_cast<bool>(run_); }

  // The positional words of the run (accepted and ignored by the commands here).
  const std::vector<std::string>& args() const { return args_; }
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }

  // Gives the command a --version (-v) option that prints "<name> version <version>" and then
  // the lines `details` returns, if any (asked for only when the version is printed). Details
  // that cannot be had (nullopt; the reason is the caller's to log) end the run with status 1
  // after the version line.
  using VersionDetails = std::function<std::optional<std::string>()>;
  void SetVersion(std::string version, VersionDetails details = {});
  const std::string& version() const { return version_; }
  const VersionDetails& versionDetails() const { return versionDetails_; }

  // Commands the layer adds itself (help, completion) print and end with status 0.
  bool builtin() const { return builtin_; }
  void SetBuiltin() { builtin_ = true; }

  // A command about another command's settings (`zavrin config gen-cert --requester-email
  // a@example.test`): the command words after it name the other command (their words come
  // first in args()), and the option words are that command's options, parsed and set on it.
  // Without command words the options are this command's own.
  void SetTakesCommandOptions() { takesCommandOptions_ = true; }
  bool takesCommandOptions() const { return takesCommandOptions_; }

 private:
  Option& add(std::unique_ptr<Option> option, bool persistent);
  Result<void> checkNames(const std::vector<std::string>& names) const;

  std::string name_, short_, long_, use_, version_;
  VersionDetails versionDetails_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<const Option*> persistent_;
  std::unique_ptr<Option> help_;
  std::vector<std::string> required_;
  std::vector<std::vector<std::string>> exclusive_, oneRequired_;
  PreRun preRun_;
  Run run_;
  std::vector<std::string> args_;
  bool builtin_ = false;
  bool takesCommandOptions_ = false;
};

// What an option row says of its option beyond name, type, default and help.
enum OptionFlag : unsigned {
  kSecret = 1u << 0,           // see Option::SetSecret
  kRequired = 1u << 1,         // marked required on its command
  kFiles = 1u << 2,            // the shells offer file names after it
  kCommandLineOnly = 1u << 3,  // see Option::SetCommandLineOnly
};

// One option, written once. A command is declared from its rows (AddOptions); its help, the
// manual page, the completion scripts, the configuration's bindings, back-fill and record
// fields, and `zavrin config` all read what the rows gave. `Record` is the plain struct whose
// member the option's value fills (through the configuration loading, or FillFromOptions).
template <class Record>
struct OptionRow {
  using Member = std::variant<std::monostate, std::string Record::*, bool Record::*,
                              std::vector<std::string> Record::*, int Record::*>;
  std::string_view name;
  char shorthand = '\0';
  OptionType type = OptionType::kText;
  std::string_view defaultText = {};  // as typed ("DV", "993"); empty: false, 0, no text, no items
  std::string_view help = {};
  std::string_view key = {};          // configuration key; empty: none
  Member member = {};                 // the record's member; monostate: none
  unsigned flags = 0;                 // OptionFlag bits
  std::string_view completions = {};  // values the shells offer after it, separated by spaces
};

// Declares one option from the parts of a row (what AddOptions does for each row).
Option& AddRowOption(Command& command, std::string_view name, char shorthand, OptionType type,
                     std::string_view defaultText, std::string_view help, std::string_view key,
                     unsigned flags, std::string_view completions, bool persistent);

// Declares the options of `rows` on `command`, in order, persistent ones for the root's global
// options, and marks the required ones. Fails as MarkRequired does.
template <class Record>
Result<void> AddOptions(Command& command, std::span<const OptionRow<Record>> rows, bool persistent = false) {
  for (const OptionRow<Record>& row : rows) {
    AddRowOption(command, row.name, row.shorthand, row.type, row.defaultText, row.help, row.key, row.flags,
                 row.completions, persistent);
  }
  for (const OptionRow<Record>& row : rows) {
    if ((row.flags & kRequired) == 0) continue;
    if (auto r = command.MarkRequired(row.name); !r) return r;
  }
  return Ok{};
}

// The record's members by configuration key, for the configuration loading: one field per row
// with both a key and a member.
template <class Record>
std::vector<config::Field> RecordFields(std::span<const OptionRow<Record>> rows, Record& record) {
  std::vector<config::Field> fields;
  for (const OptionRow<Record>& row : rows) {
    if (row.key.empty()) continue;
    std::visit(
        [&](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
            fields.push_back({row.key, &(record.*member)});
          }
        },
        row.member);
  }
  return fields;
}

// Fills the record's members from the options' values as parsed (a command that reads no
// configuration). A row's member must match its option's type.
template <class Record>
void FillFromOptions(const Command& command, std::span<const OptionRow<Record>> rows, Record& record) {
  for (const OptionRow<Record>& row : rows) {
    const Option* o = command.FindOption(row.name);
    if (o == nullptr) continue;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::string Record::*>) record.*member = o->TextValue();
          if constexpr (std::is_same_v<M, bool Record::*>) record.*member = o->BoolValue();
          if constexpr (std::is_same_v<M, std::vector<std::string> Record::*>) record.*member = o->ListValue();
          if constexpr (std::is_same_v<M, int Record::*>) record.*member = static_cast<int>(o->IntValue());
        },
        row.member);
  }
}

// A command's options in effect as the configuration loader sees them.
class CommandOptions : public config::OptionSet {
 public:
  explicit CommandOptions(const Command& command) : command_(command) {}
  std::vector<std::string> Names() const override;
  bool Has(std::string_view name) const override;
  bool Changed(std::string_view name) const override;
  bool Secret(std::string_view name) const override;
  std::optional<config::Value> Current(std::string_view name) const override;
  Result<void> Set(std::string_view name, std::string_view text) override;

 private:
  const Command& command_;
};

// How a run through Execute ended; the caller turns it into the exit status.
struct Outcome {
  enum class Kind {
    kHelp,            // help, usage or a completion script was printed
    kFrameworkError,  // "Error: ..." and the usage were printed on the error stream
    kStopped,         // the pre-run handler ended the run with `status`
    kRan,             // the run handler returned `status`
  };
  Kind kind;
  int status = 0;
};

// Adds the help and completion commands to `root` (once).
void AddDefaultCommands(Command& root);

// Parses `args` (the process arguments after the program name), picks the command and runs,
// in order: the help option, the pre-run handler, the required-option check, the option-group
// check (mutually exclusive groups first), the run handler. Help goes to `out`; framework errors
// go to `err` as "Error: <message>" and the command's usage.
Outcome Execute(Command& root, const std::vector<std::string>& args, std::FILE* out = stdout,
                std::FILE* err = stderr);

// Execute over the process arguments argv[1..argc-1]. Once they are parsed (and the values
// copied into the options), every value given to a secret option is overwritten with NUL bytes
// in argv's own memory, which is what the kernel shows in /proc/<pid>/cmdline: `ps` then lists
// "--requester-password" or "-p" without what followed it.
Outcome Execute(Command& root, int argc, char** argv, std::FILE* out = stdout,
                std::FILE* err = stderr);

// Help and usage texts of a command.
std::string HelpText(const Command& command);
std::string UsageText(const Command& command);

// Completion scripts generated from the tree; shell is "bash", "zsh" or "fish".
std::optional<std::string> CompletionScript(const Command& root, std::string_view shell);

}  // namespace zavrin::cli
