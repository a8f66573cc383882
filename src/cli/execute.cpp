// Dispatch: find the command the way POSIX-style subcommand tools do (the leading words that name
// subcommands, skipping options and their values), let CLI11 match the remaining words against
// that command's options, then run the help option, the pre-run, the checks and the run handler.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>

#include "cli/cli.h"

namespace zavrin::cli {

namespace {

struct FrameworkError {
  std::string message;
};

bool takesValue(const Command& c, std::string_view name, bool shorthand) {
  for (const Option* o : c.Options()) {
    bool match = shorthand ? (o->shorthand() != '\0' && name.size() == 1 && o->shorthand() == name[0])
                           : o->name() == name;
    if (match) return o->type() != OptionType::kBool;
  }
  return true;  // an unknown option is taken to have a value
}

// The index of the first word of `args` that is neither an option nor an option's value.
std::optional<size_t> firstWord(const std::vector<std::string>& args, const Command& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    bool hasEq = s.find('=') != std::string::npos;
    if (s.rfind("--", 0) == 0 && !hasEq && takesValue(c, std::string_view(s).substr(2), false)) {
      ++i;
    } else if (s.size() == 2 && s[0] == '-' && !hasEq && takesValue(c, std::string_view(s).substr(1), true)) {
      ++i;
    } else if (!s.empty() && s[0] != '-') {
      return i;
    }
  }
  return std::nullopt;
}

size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string unknownCommand(const Command& root, const std::string& word) {
  std::string msg = "unknown command \"" + word + "\" for \"" + root.Path() + "\"";
  std::string suggestions;
  for (const auto& c : root.commands()) {
    if (levenshtein(lowered(word), lowered(c->name())) <= 2 ||
        lowered(c->name()).rfind(lowered(word), 0) == 0) {
      suggestions += "\t" + c->name() + "\n";
    }
  }
  if (!suggestions.empty()) msg += "\n\nDid you mean this?\n" + suggestions;
  return msg;
}

std::string unknownFlag(const std::string& word) {
  if (word.rfind("--", 0) == 0) return "unknown flag: " + word.substr(0, word.find('='));
  return std::string("unknown shorthand flag: '") + word[1] + "' in " + word;
}

// The message for an option given last without its value.
std::string missingValue(const std::vector<std::string>& words, const std::string& fallback) {
  if (words.empty()) return fallback;
  const std::string& w = words.back();
  if (w.rfind("--", 0) == 0) return "flag needs an argument: " + w;
  if (w.size() >= 2 && w[0] == '-') return std::string("flag needs an argument: '") + w.back() + "' in -" + w.back();
  return fallback;
}

// "-x=value" is the shorthand x with the value "value"; CLI11 reads only "--name=value" so.
std::vector<std::string> normaliseShortEquals(const Command& command, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    const Option* match = nullptr;
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w[2] == '=') {
      for (const Option* o : command.Options()) {
        if (o->shorthand() == w[1]) match = o;
      }
    }
    out.push_back(match ? "--" + match->name() + w.substr(2) : w);
  }
  return out;
}

// Matches `words` against the options of `command` with CLI11 and sets the options in the order
// the words gave them. Words that are not options become the command's positional words.
Result<std::vector<std::string>> parseOptions(Command& command, const std::vector<std::string>& words) {
  CLI::App app("", command.Path());
  app.set_help_flag();
  app.allow_extras();
  std::vector<std::pair<CLI::Option*, Option*>> map;
  for (Option* o : command.Options()) {
    std::string names = "--" + o->name();
    if (o->shorthand() != '\0') names += std::string(",-") + o->shorthand();
    CLI::Option* opt = o->type() == OptionType::kBool ? app.add_flag(names) : app.add_option(names)->expected(1);
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    map.emplace_back(opt, o);
  }
  std::vector<std::string> normalised = normaliseShortEquals(command, words);
  std::vector<std::string> reversed(normalised.rbegin(), normalised.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    return Error(missingValue(words, e.what()));
  } catch (const CLI::ParseError& e) {
    return Error(e.what());
  }

  std::vector<std::string> positional;
  for (const std::string& w : app.remaining()) {
    if (w.size() > 1 && w[0] == '-') return Error(unknownFlag(w));
    positional.push_back(w);
  }
  // parse_order() lists one entry per use of an option; take its results in that order.
  std::vector<std::pair<CLI::Option*, size_t>> next;
  for (CLI::Option* opt : app.parse_order()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const auto& p) { return p.first == opt; });
    if (it == next.end()) {
      next.emplace_back(opt, 0);
      it = next.end() - 1;
    }
    const auto& results = opt->results();
    if (it->second >= results.size()) continue;
    Option* target = std::find_if(map.begin(), map.end(), [&](const auto& p) { return p.first == opt; })->second;
    if (auto r = target->Set(results[it->second++]); !r) return r.error();
  }
  return positional;
}

std::optional<std::string> checkRequired(const Command& c) {
  std::vector<std::string> missing;
  for (const Option* o : c.Options()) {
    for (const Command* owner = &c; owner != nullptr; owner = owner->parent()) {
      const auto& req = owner->required();
      if (std::find(req.begin(), req.end(), o->name()) != req.end() && !o->changed() &&
          (owner == &c || owner->IsPersistent(o))) {
        missing.push_back(o->name());
        break;
      }
    }
  }
  if (missing.empty()) return std::nullopt;
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "\"" : ", \"") + m + "\"";
  return "required flag(s) " + list + " not set";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::optional<std::string> checkGroups(const Command& c) {
  auto given = [&](const std::vector<std::string>& group) {
    std::vector<std::string> set;
    for (const auto& n : group) {
      const Option* o = c.FindOption(n);
      if (o != nullptr && o->changed()) set.push_back(n);
    }
    std::sort(set.begin(), set.end());
    return set;
  };
  for (const auto& g : c.exclusiveGroups()) {
    auto set = given(g);
    if (set.size() > 1) {
      return "if any flags in the group [" + joined(g) + "] are set none of the others can be; [" + joined(set) +
             "] were all set";
    }
  }
  for (const auto& g : c.oneRequiredGroups()) {
    if (given(g).empty()) return "at least one of the flags in the group [" + joined(g) + "] is required";
  }
  return std::nullopt;
}

Outcome frameworkError(const Command& c, const std::string& message, std::FILE* err) {
  std::string text = "Error: " + message + "\n" + UsageText(c) + "\n";
  std::fwrite(text.data(), 1, text.size(), err);
  return Outcome{Outcome::Kind::kFrameworkError, 1};
}

Outcome printHelp(const Command& c, std::FILE* out) {
  std::string text = HelpText(c);
  std::fwrite(text.data(), 1, text.size(), out);
  return Outcome{Outcome::Kind::kHelp, 0};
}

// The help command shows the help of the command its words name; a completion subcommand writes
// its shell's script.
Outcome runBuiltin(const Command& root, const Command& command, std::FILE* out, std::FILE* err) {
  if (command.name() != "help") {
    std::string script = CompletionScript(root, command.name()).value_or("");
    std::fwrite(script.data(), 1, script.size(), out);
    return Outcome{Outcome::Kind::kHelp, 0};
  }
  const Command* target = &root;
  for (const std::string& word : command.args()) {
    const Command* next = target->FindCommand(word);
    if (next == nullptr) {
      if (target == &root) {
        std::string text = "Unknown help topic [" + joined(command.args()) + "]\n" + UsageText(root) + "\n";
        std::fwrite(text.data(), 1, text.size(), err);
        return Outcome{Outcome::Kind::kHelp, 0};
      }
      break;
    }
    target = next;
  }
  return printHelp(*target, out);
}

}  // namespace

Outcome Execute(Command& root, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  AddDefaultCommands(root);

  // "--" ends the options: the words after it are positional words of the command.
  auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> words(args.begin(), dashes);
  std::vector<std::string> afterDashes(dashes == args.end() ? dashes : dashes + 1, args.end());

  Command* command = &root;
  for (;;) {
    auto i = firstWord(words, *command);
    if (!i) break;
    Command* next = command->FindCommand(words[*i]);
    if (next == nullptr) {
      if (command == &root && !root.commands().empty()) {
        std::string text = "Error: " + unknownCommand(root, words[*i]) + "\nRun '" + root.Path() +
                           " --help' for usage.\n";
        std::fwrite(text.data(), 1, text.size(), err);
        return Outcome{Outcome::Kind::kFrameworkError, 1};
      }
      break;
    }
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(*i));
    command = next;
  }

  auto positional = parseOptions(*command, words);
  if (!positional) return frameworkError(*command, positional.error().message(), err);
  positional->insert(positional->end(), afterDashes.begin(), afterDashes.end());
  command->SetArgs(std::move(*positional));

  const Option* help = command->FindOption("help");
  if (help != nullptr && help->BoolValue()) return printHelp(*command, out);

  if (const Option* version = command->FindOption("version"); !command->version().empty() && version->BoolValue()) {
    std::string text = command->name() + " version " + command->version() + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    return Outcome{Outcome::Kind::kHelp, 0};
  }
  if (!command->Runnable()) return printHelp(*command, out);
  if (command->preRun()) {
    if (auto stop = command->preRun()(*command)) return Outcome{Outcome::Kind::kStopped, *stop};
  }
  if (auto msg = checkRequired(*command)) return frameworkError(*command, *msg, err);
  if (auto msg = checkGroups(*command)) return frameworkError(*command, *msg, err);

  if (command->builtin()) return runBuiltin(root, *command, out, err);
  int status = command->run()(*command);
  return Outcome{Outcome::Kind::kRan, status};
}

void AddDefaultCommands(Command& root) {
  if (root.commands().empty() || root.FindCommand("help") != nullptr) return;

  auto completion = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->SetLongHelp("Generate the autocompletion script for " + root.name() +
                          " for the specified shell.\nSee each sub-command's help for details on how to use the "
                          "generated script.");
  for (const char* shell : {"bash", "fish", "zsh"}) {
    auto sub = std::make_unique<Command>(shell, std::string("Generate the autocompletion script for ") + shell);
    std::string how = std::string(shell) == "bash"   ? "  source <(" + root.name() + " completion bash)"
                      : std::string(shell) == "zsh"  ? "  source <(" + root.name() + " completion zsh)"
                                                     : "  " + root.name() + " completion fish | source";
    sub->SetLongHelp(std::string("Generate the autocompletion script for the ") + shell +
                     " shell.\n\nTo load completions in your current shell session:\n\n" + how);
    sub->SetBuiltin();
    sub->SetRun([](Command&) { return 0; });
    completion->AddCommand(std::move(sub));
  }
  root.AddCommand(std::move(completion));

  auto help = std::make_unique<Command>("help", "Help about any command");
  help->SetLongHelp("Help provides help for any command in the application.\nSimply type " + root.name() +
                    " help [path to command] for full details.");
  help->SetUse("help [command]");
  help->SetBuiltin();
  help->SetRun([](Command&) { return 0; });
  root.AddCommand(std::move(help));
}

}  // namespace zavrin::cli
