// Dispatch: find the command the way POSIX-style subcommand tools do (the leading words that name
// subcommands, skipping options and their values), match the remaining words against that
// command's options, then run the help option, the pre-run, the checks and the run handler.
//
// The option grammar: "--name=value" (the value as it stands, the empty text included) and
// "--name value" (the next word, whatever it holds, a leading "-" included), "--name" alone for
// a boolean; "-abc" is a run of one-letter booleans in which the first letter that takes a value
// takes the rest of the word ("-tOV", "-t=OV") or, when nothing is left, the next word; a lone
// "--" ends the options and "-" alone is a positional word. It is read here rather than by
// CLI11, whose grammar differs where a CSR given on the command line needs it: CLI11 treats
// "--name=" as a name without a value and takes the next word, has no "-x=value" form, and
// cannot tell an option from a value when words are rewritten before it sees them.
#include <algorithm>
#include <cstring>
#include <span>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/tree.h"
#include "log/quote.h"

namespace zavrin::cli {

namespace {

Option* findShort(const Command& c, char shorthand) {
  for (Option* o : c.Options()) {
    if (o->shorthand() != '\0' && o->shorthand() == shorthand) return o;
  }
  return nullptr;
}

// Whether the option word `s` (without "=") takes the next word as its value. An unknown option
// is taken to have one, as the parse that follows will reject it anyway.
bool takesNextWord(const Command& c, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) {
    const Option* o = c.FindOption(std::string_view(s).substr(2));
    return o == nullptr || o->type() != OptionType::kBool;
  }
  if (s.size() == 2 && s[0] == '-') {
    const Option* o = findShort(c, s[1]);
    return o == nullptr || o->type() != OptionType::kBool;
  }
  return false;
}

// The index of the first word of `args` that is neither an option nor an option's value; the
// search ends at "--" (unless it is an option's value).
std::optional<size_t> firstWord(const std::vector<std::string>& args, const Command& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takesNextWord(c, s)) {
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

std::string unknownCommand(const Command& root, const std::string& word) {
  std::string msg = "unknown command " + log::Quote(word) + " for " + log::Quote(root.Path());
  std::string suggestions;
  for (const auto& c : root.commands()) {
    if (levenshtein(AsciiLower(word), AsciiLower(c->name())) <= 2 ||
        AsciiLower(c->name()).rfind(AsciiLower(word), 0) == 0) {
      suggestions += "\t" + c->name() + "\n";
    }
  }
  if (!suggestions.empty()) msg += "\n\nDid you mean this?\n" + suggestions;
  return msg;
}

// Where a secret option's value stood: bytes [offset, offset + length) of word `word`.
struct ValueSpan {
  size_t word;
  size_t offset;
  size_t length;
};

// The option uses of a parse, applied in the order the words gave them.
class OptionParser {
 public:
  OptionParser(const Command& command, const std::vector<std::string>& words) : command_(command), words_(words) {}

  // Sets the options the words give and returns the positional words: words that do not start
  // with "-", the word "-" itself, and every word after "--".
  Result<std::vector<std::string>> Parse() {
    std::vector<std::string> positional;
    while (next_ < words_.size()) {
      const std::string& s = words_[next_++];
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
      } else if (s == "--") {
        positional.insert(positional.end(), words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end());
        break;
      } else if (s[1] == '-') {
        if (auto r = parseLong(s); !r) return r.error();
      } else {
        if (auto r = parseShorts(s); !r) return r.error();
      }
    }
    return positional;
  }

  // The values given to secret options so far, also when the parse failed after them.
  const std::vector<ValueSpan>& secretValues() const { return secrets_; }

 private:
  // Sets `o` to `value`, which stands in word `word` from byte `offset` on.
  Result<void> set(Option* o, size_t word, size_t offset, std::string_view value) {
    if (o->secret() && !value.empty()) secrets_.push_back(ValueSpan{word, offset, value.size()});
    return o->Set(value);
  }
  // Sets `o` to the whole next word.
  Result<void> setNext(Option* o) {
    const size_t word = next_++;
    return set(o, word, 0, words_[word]);
  }

  // "--name=value", "--name value", or "--name" alone for a boolean (true). The value after "="
  // is taken as it stands, the empty text included; the next word is taken whatever it holds.
  Result<void> parseLong(const std::string& s) {
    std::string_view rest = std::string_view(s).substr(2);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return Error("bad flag syntax: " + s);
    size_t eq = rest.find('=');
    std::string_view name = rest.substr(0, eq);
    Option* o = command_.FindOption(name);
    if (o == nullptr) return Error("unknown flag: --" + std::string(name));
    if (eq != std::string_view::npos) return set(o, next_ - 1, 2 + eq + 1, rest.substr(eq + 1));
    if (o->type() == OptionType::kBool) return o->Set("true");
    if (next_ < words_.size()) return setNext(o);
    return Error("flag needs an argument: " + s);
  }

  // "-abc": booleans in a row; the first letter that takes a value ends the run and takes the
  // rest of the word ("-tOV", "-t=OV") or, when nothing is left, the next word.
  Result<void> parseShorts(const std::string& s) {
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      char c = shorts[0];
      Option* o = findShort(command_, c);
      if (o == nullptr) {
        return Error("unknown shorthand flag: " + QuoteLetter(c) + " in -" + std::string(shorts));
      }
      std::string_view after = shorts.substr(1);
      const size_t at = s.size() - shorts.size();  // where the letter stands in the word
      if (shorts.size() > 2 && shorts[1] == '=') return set(o, next_ - 1, at + 2, shorts.substr(2));
      if (o->type() == OptionType::kBool) {
        if (auto r = o->Set("true"); !r) return r;
        shorts = after;
        continue;
      }
      if (!after.empty()) return set(o, next_ - 1, at + 1, after);
      if (next_ < words_.size()) return setNext(o);
      return Error("flag needs an argument: " + QuoteLetter(c) + " in -" + std::string(shorts));
    }
    return Ok{};
  }

  const Command& command_;
  const std::vector<std::string>& words_;
  size_t next_ = 0;
  std::vector<ValueSpan> secrets_;
};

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

// Overwrites each secret value with NUL bytes where it stands in the argument memory. The kernel
// shows that memory as the process's command line, so the value leaves the process list; the
// options hold their own copies.
void blank(std::span<char* const> memory, const std::vector<size_t>& origin,
           const std::vector<ValueSpan>& spans) {
  for (const ValueSpan& v : spans) {
    char* word = memory[origin[v.word]];
    if (std::strlen(word) >= v.offset + v.length) std::memset(word + v.offset, 0, v.length);
  }
}

// Runs the command line `args`; when `memory` is not empty, memory[i] holds the bytes of args[i]
// and the values of secret options are blanked there once parsed.
// Removes the word at `i` from `words`, and its index in the process's arguments from `origin`;
// returns the word.
std::string takeWord(std::vector<std::string>& words, std::vector<size_t>& origin, size_t i) {
  std::string word = std::move(words[i]);
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
  origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(i));
  return word;
}

Outcome execute(Command& root, const std::vector<std::string>& args, std::span<char* const> memory,
                std::FILE* out, std::FILE* err) {
  AddDefaultCommands(root);

  std::vector<std::string> words = args;
  std::vector<size_t> origin(args.size());  // index in `args` of each entry of `words`
  for (size_t i = 0; i < origin.size(); ++i) origin[i] = i;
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
    takeWord(words, origin, *i);
    command = next;
  }

  // The command whose options the words set: the command run, or the one it is about.
  Command* optionsOf = command;
  std::vector<std::string> subjectWords;
  if (command->takesCommandOptions()) {
    Command* subject = &root;
    for (;;) {
      auto i = firstWord(words, *subject);
      if (!i) break;
      Command* next = subject->FindCommand(words[*i]);
      if (next == nullptr || next == command || next->builtin()) break;
      subjectWords.push_back(takeWord(words, origin, *i));
      subject = next;
    }
    if (subject != &root) optionsOf = subject;
  }

  OptionParser parser(*optionsOf, words);
  auto positional = parser.Parse();
  if (!memory.empty()) blank(memory, origin, parser.secretValues());
  if (!positional) return frameworkError(*command, positional.error().message(), err);
  subjectWords.insert(subjectWords.end(), positional->begin(), positional->end());
  command->SetArgs(std::move(subjectWords));

  const Option* help = optionsOf->FindOption("help");
  if (help != nullptr && help->BoolValue()) return printHelp(*command, out);

  if (const Option* version = command->FindOption("version"); !command->version().empty() && version->BoolValue()) {
    std::string text = command->name() + " version " + command->version() + "\n";
    std::optional<std::string> details;
    if (command->versionDetails()) details = command->versionDetails()();
    if (details) text += *details;
    std::fwrite(text.data(), 1, text.size(), out);
    if (command->versionDetails() && !details) return Outcome{Outcome::Kind::kStopped, 1};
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

}  // namespace

Outcome Execute(Command& root, const std::vector<std::string>& args, std::FILE* out,
                std::FILE* err) {
  return execute(root, args, {}, out, err);
}

Outcome Execute(Command& root, int argc, char** argv, std::FILE* out, std::FILE* err) {
  std::span<char* const> memory(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  std::vector<std::string> args(memory.begin(), memory.end());
  return execute(root, args, memory, out, err);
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
