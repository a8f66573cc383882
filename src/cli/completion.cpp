// Shell completion scripts written from the command tree. Each script finds the command path in
// the words typed so far (the words that name subcommands) and offers that command's
// subcommands and options.
#include <cctype>

#include "cli/cli.h"
#include "cli/tree.h"

namespace zavrin::cli {

namespace {

void collect(const Command& c, std::vector<const Command*>& out) {
  out.push_back(&c);
  for (const Command* s : SortedCommands(c)) collect(*s, out);
}

// Single-quoted shell text.
std::string sq(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

std::string func(const Command& root) {
  std::string f = "_" + root.name();
  for (char& ch : f) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return f;
}

// The case pattern matching every command path below the root: "zavrin gen-cert"|...
std::string pathPattern(const std::vector<const Command*>& all, std::string_view quoteOpen = "\"",
                        std::string_view sep = "|") {
  std::string out;
  for (const Command* c : all) {
    if (c->parent() == nullptr) continue;
    if (!out.empty()) out += sep;
    out += std::string(quoteOpen) + c->Path() + std::string(quoteOpen);
  }
  return out;
}

std::string bash(const Command& root) {
  std::vector<const Command*> all;
  collect(root, all);
  std::string f = func(root);
  std::string s = "# bash completion for " + root.name() + "\n" + f + "() {\n" +
                  "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=" + sq(root.name()) + " i\n" +
                  "  for ((i = 1; i < COMP_CWORD; i++)); do\n" +
                  "    case \"$cmdpath ${COMP_WORDS[i]}\" in\n" +
                  "      " + pathPattern(all) + ") cmdpath=\"$cmdpath ${COMP_WORDS[i]}\" ;;\n" +
                  "    esac\n  done\n  local words=\n  case \"$cmdpath\" in\n";
  for (const Command* c : all) {
    std::string words;
    for (const Command* sub : SortedCommands(*c)) words += sub->name() + " ";
    for (const Option* o : c->Options()) {
      words += "--" + o->name() + " ";
      if (o->shorthand()) words += std::string("-") + o->shorthand() + " ";
    }
    if (!words.empty()) words.pop_back();
    s += "    \"" + c->Path() + "\") words=" + sq(words) + " ;;\n";
  }
  s += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -o default -F " + f + " " +
       root.name() + "\n";
  return s;
}

std::string zshDescribe(std::string_view name, std::string_view desc) {
  std::string item(name);
  if (!desc.empty()) {
    item += ":";
    item += desc;
  }
  return sq(item);
}

std::string zsh(const Command& root) {
  std::vector<const Command*> all;
  collect(root, all);
  std::string f = func(root);
  std::string s = "#compdef " + root.name() + "\n# zsh completion for " + root.name() + "\n" + f + "() {\n" +
                  "  local cmdpath=" + sq(root.name()) + " i\n" +
                  "  for ((i = 2; i < CURRENT; i++)); do\n" +
                  "    case \"$cmdpath ${words[i]}\" in\n" +
                  "      (" + pathPattern(all) + ") cmdpath=\"$cmdpath ${words[i]}\" ;;\n" +
                  "    esac\n  done\n  local -a items\n  case \"$cmdpath\" in\n";
  for (const Command* c : all) {
    std::string items;
    for (const Command* sub : SortedCommands(*c)) items += " " + zshDescribe(sub->name(), sub->shortHelp());
    for (const Option* o : c->Options()) {
      items += " " + zshDescribe("--" + o->name(), o->help());
      if (o->shorthand()) items += " " + zshDescribe(std::string("-") + o->shorthand(), o->help());
    }
    s += "    (\"" + c->Path() + "\") items=(" + items + " ) ;;\n";
  }
  s += "  esac\n  _describe -t commands " + sq(root.name()) + " items\n}\n" +
       "if [ \"$funcstack[1]\" = \"" + f + "\" ]; then\n  " + f + " \"$@\"\nelse\n  compdef " + f + " " +
       root.name() + "\nfi\n";
  return s;
}

std::string fish(const Command& root) {
  std::vector<const Command*> all;
  collect(root, all);
  std::string f = "_" + func(root) + "_path";
  std::string s = "# fish completion for " + root.name() + "\nfunction " + f + "\n" +
                  "    set -l tokens (commandline -opc)\n    set -l cmdpath " + sq(root.name()) + "\n" +
                  "    for t in $tokens[2..-1]\n        switch \"$cmdpath $t\"\n" +
                  "            case " + pathPattern(all, "'", " ") + "\n" +
                  "                set cmdpath \"$cmdpath $t\"\n        end\n    end\n    echo $cmdpath\nend\n" +
                  "complete -c " + root.name() + " -f\n";
  for (const Command* c : all) {
    std::string cond = " -n " + sq("test (" + f + ") = \"" + c->Path() + "\"");
    for (const Command* sub : SortedCommands(*c)) {
      s += "complete -c " + root.name() + cond + " -a " + sq(sub->name());
      if (!sub->shortHelp().empty()) s += " -d " + sq(sub->shortHelp());
      s += "\n";
    }
    for (const Option* o : c->Options()) {
      s += "complete -c " + root.name() + cond + " -l " + o->name();
      if (o->shorthand()) s += std::string(" -s ") + o->shorthand();
      if (o->type() != OptionType::kBool) s += " -r";
      if (!o->help().empty()) s += " -d " + sq(o->help());
      s += "\n";
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return bash(root);
  if (shell == "zsh") return zsh(root);
  if (shell == "fish") return fish(root);
  return std::nullopt;
}

}  // namespace zavrin::cli
