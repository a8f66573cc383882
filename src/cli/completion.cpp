// Shell completion scripts written from the command tree. Each script finds the command path in
// the words typed so far (the words that name subcommands) and offers, in this order:
// - after an option that takes a value: the option's declared values, file names, or nothing;
// - after "help": the command names below the path walked from the root ("help gen-cert ");
// - otherwise the command's subcommands, or its option names once a word starts with "-" (or
//   when it has no subcommands).
// "--name=value" is completed as "--name value" would be.
#include <cctype>
#include <map>

#include "cli/cli.h"
#include "cli/tree.h"

namespace zavrin::cli {

namespace {

void collect(const Command& c, std::vector<const Command*>& out) {
  out.push_back(&c);
  for (const Command* s : SortedCommands(c)) collect(*s, out);
}

std::vector<const Command*> allCommands(const Command& root) {
  std::vector<const Command*> all;
  collect(root, all);
  return all;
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
std::string pathPattern(const std::vector<const Command*>& all, std::string_view quote = "\"",
                        std::string_view sep = "|") {
  std::string out;
  for (const Command* c : all) {
    if (c->parent() == nullptr) continue;
    if (!out.empty()) out += sep;
    out += std::string(quote) + c->Path() + std::string(quote);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> subcommandNames(const Command& c) {
  std::vector<std::string> names;
  for (const Command* sub : SortedCommands(c)) names.push_back(sub->name());
  return names;
}

// The spellings of an option on the command line: "--name" and "-x".
std::vector<std::string> spellings(const Option& o) {
  std::vector<std::string> s{"--" + o.name()};
  if (o.shorthand()) s.push_back(std::string("-") + o.shorthand());
  return s;
}

bool takesValue(const Option& o) { return o.type() != OptionType::kBool; }

// The value-taking options of every command, grouped by what a shell does after them: the key
// is the shell code for the value (from `action`), the value the case patterns "path|--name".
template <typename Action>
std::map<std::string, std::vector<std::string>> valueCases(const std::vector<const Command*>& all,
                                                           Action action) {
  std::map<std::string, std::vector<std::string>> cases;
  for (const Command* c : all) {
    for (const Option* o : c->Options()) {
      if (!takesValue(*o)) continue;
      for (const std::string& spelling : spellings(*o)) cases[action(*o)].push_back(c->Path() + "|" + spelling);
    }
  }
  return cases;
}

std::string casePatterns(const std::vector<std::string>& patterns, std::string_view sep) {
  std::string out;
  for (const std::string& p : patterns) out += (out.empty() ? "" : std::string(sep)) + sq(p);
  return out;
}

// The shell lines that walk the typed words: `cmdpath` follows subcommand names from the root,
// and after "<root> help" `helppath` does the same for the command whose help is asked for.
std::string walk(const Command& root, const std::vector<const Command*>& all, std::string_view word,
                 std::string_view open, std::string_view close, std::string_view indent) {
  std::string in(indent);
  std::string pattern = pathPattern(all);
  return in + "if [[ -n $helppath ]]; then\n" +                                                   //
         in + "  case \"$helppath " + std::string(word) + "\" in\n" +                            //
         in + "    " + std::string(open) + pattern + std::string(close) + " helppath=\"$helppath " +
         std::string(word) + "\" ;;\n" +                                                          //
         in + "  esac\n" +                                                                        //
         in + "else\n" +                                                                          //
         in + "  case \"$cmdpath " + std::string(word) + "\" in\n" +                             //
         in + "    " + std::string(open) + pattern + std::string(close) + " cmdpath=\"$cmdpath " +
         std::string(word) + "\" ;;\n" +                                                          //
         in + "  esac\n" +                                                                        //
         in + "  [[ $cmdpath == " + sq(root.Path() + " help") + " ]] && helppath=" + sq(root.Path()) + "\n" +
         in + "fi\n";
}

std::string bash(const Command& root) {
  std::vector<const Command*> all = allCommands(root);
  std::string f = func(root);
  std::string s = "# bash completion for " + root.name() + "\n" + f + "() {\n" +
                  "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev= cmdpath=" + sq(root.Path()) +
                  " helppath= words= w i\n" +
                  "  (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n" +
                  "  # bash splits \"--name=value\" into \"--name\" \"=\" \"value\".\n" +
                  "  if [[ $cur == = ]]; then cur=\n" +
                  "  elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n" +
                  "  for ((i = 1; i < COMP_CWORD; i++)); do\n    w=\"${COMP_WORDS[i]}\"\n" +
                  walk(root, all, "$w", "", ")", "    ") + "  done\n  COMPREPLY=()\n" +
                  "  if [[ -n $helppath && $cur != -* ]]; then\n    case \"$helppath\" in\n";
  for (const Command* c : all) {
    if (!c->commands().empty()) s += "      " + sq(c->Path()) + ") words=" + sq(joined(subcommandNames(*c))) + " ;;\n";
  }
  s += "    esac\n    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n    return 0\n  fi\n" +
       std::string("  case \"$cmdpath|$prev\" in\n");
  auto cases = valueCases(all, [](const Option& o) -> std::string {
    // compopt fails outside a completion in progress (a script calling the function itself).
    if (o.completesFiles())
      return "compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return 0";
    if (!o.completionValues().empty())
      return "COMPREPLY=($(compgen -W " + sq(joined(o.completionValues())) + " -- \"$cur\")); return 0";
    return "return 0";
  });
  for (const auto& [action, patterns] : cases) s += "    " + casePatterns(patterns, "|") + ") " + action + " ;;\n";
  s += "  esac\n  case \"$cmdpath\" in\n";
  for (const Command* c : all) {
    std::vector<std::string> words;
    for (const Option* o : c->Options()) {
      for (const std::string& spelling : spellings(*o)) words.push_back(spelling);
    }
    std::string options = "words=" + sq(joined(words));
    if (!c->commands().empty()) {
      options = "if [[ $cur == -* ]]; then " + options + "; else words=" + sq(joined(subcommandNames(*c))) + "; fi";
    }
    s += "    " + sq(c->Path()) + ") " + options + " ;;\n";
  }
  s += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F " + f + " " + root.name() + "\n";
  return s;
}

std::string zshDescribe(std::string_view name, std::string_view desc) {
  std::string item(name);
  // A colon in the name would end it early: _describe reads "name:description".
  std::string escaped;
  for (char ch : item) {
    if (ch == ':') escaped += '\\';
    escaped += ch;
  }
  if (!desc.empty()) {
    escaped += ":";
    escaped += desc;
  }
  return sq(escaped);
}

std::string zsh(const Command& root) {
  std::vector<const Command*> all = allCommands(root);
  std::string f = func(root);
  std::string s = "#compdef " + root.name() + "\n# zsh completion for " + root.name() + "\n" + f + "() {\n" +
                  "  local cmdpath=" + sq(root.Path()) + " helppath= opt= cur=\"${words[CURRENT]}\" i\n" +
                  "  local -a items\n" +
                  "  for ((i = 2; i < CURRENT; i++)); do\n" + walk(root, all, "${words[i]}", "(", ")", "    ") +
                  "  done\n" +
                  "  if [[ $cur == --*=* ]]; then\n    opt=\"${cur%%=*}\"\n    compset -P '*='\n" +
                  "  elif (( CURRENT > 2 )); then\n    opt=\"${words[CURRENT-1]}\"\n  fi\n" +
                  "  if [[ -n $helppath && $cur != -* ]]; then\n    case \"$helppath\" in\n";
  for (const Command* c : all) {
    if (c->commands().empty()) continue;
    std::string items;
    for (const Command* sub : SortedCommands(*c)) items += " " + zshDescribe(sub->name(), sub->shortHelp());
    s += "      (" + sq(c->Path()) + ") items=(" + items + " ) ;;\n";
  }
  s += "    esac\n    _describe -t commands " + sq(root.name() + " command") + " items\n    return\n  fi\n" +
       "  case \"$cmdpath|$opt\" in\n";
  auto cases = valueCases(all, [](const Option& o) -> std::string {
    if (o.completesFiles()) return "_files; return";
    if (!o.completionValues().empty()) {
      std::string values;
      for (const std::string& v : o.completionValues()) values += " " + sq(v);
      return "compadd --" + values + "; return";
    }
    return "return 1";
  });
  for (const auto& [action, patterns] : cases) s += "    (" + casePatterns(patterns, "|") + ") " + action + " ;;\n";
  s += "  esac\n  case \"$cmdpath\" in\n";
  for (const Command* c : all) {
    std::string options;
    for (const Option* o : c->Options()) {
      for (const std::string& spelling : spellings(*o)) options += " " + zshDescribe(spelling, o->help());
    }
    std::string set = "items=(" + options + " )";
    if (!c->commands().empty()) {
      std::string commands;
      for (const Command* sub : SortedCommands(*c)) commands += " " + zshDescribe(sub->name(), sub->shortHelp());
      set = "if [[ $cur == -* ]]; then " + set + "; else items=(" + commands + " ); fi";
    }
    s += "    (" + sq(c->Path()) + ") " + set + " ;;\n";
  }
  std::string reg = f + "_register";
  std::string name = sq(root.name());
  s += "  esac\n  _describe -t commands " + name + " items\n}\n" +
       // Autoloaded from $fpath by compinit, the file is the completion function's body.
       "if [[ \"$funcstack[1]\" == " + f + " ]]; then\n  " + f + " \"$@\"\n" +
       "elif (( $+functions[compdef] )); then\n  compdef " + f + " " + root.name() + "\n" +
       "else\n" +
       // Sourced before compinit: register at the first prompt, by when a .zshrc has run it.
       "  autoload -Uz add-zsh-hook\n  " + reg + "() {\n    add-zsh-hook -d precmd " + reg + "\n" +
       "    unfunction " + reg + "\n    if (( $+functions[compdef] )); then\n      compdef " + f + " " +
       root.name() + "\n    else\n      print -u2 -- " +
       sq(root.name() + ": completion needs zsh's completion system: run 'autoload -Uz compinit && compinit'") +
       "\n    fi\n  }\n  add-zsh-hook precmd " + reg + "\nfi\n";
  return s;
}

std::string fish(const Command& root) {
  std::vector<const Command*> all = allCommands(root);
  std::string f = "_" + func(root) + "_path";
  std::string pattern = pathPattern(all, "'", " ");
  std::string helpPath = sq(root.Path() + " help");
  // `f` prints the command path; `f help` prints the path after "help", or "-" when there is none.
  std::string s = "# fish completion for " + root.name() + "\nfunction " + f + "\n" +
                  "    set -l cmdpath " + sq(root.Path()) + "\n    set -l helppath\n" +
                  "    for t in (commandline -opc)[2..-1]\n" +
                  "        if test -n \"$helppath\"\n" +
                  "            switch \"$helppath $t\"\n                case " + pattern + "\n" +
                  "                    set helppath \"$helppath $t\"\n            end\n" +
                  "        else\n" +
                  "            switch \"$cmdpath $t\"\n                case " + pattern + "\n" +
                  "                    set cmdpath \"$cmdpath $t\"\n            end\n" +
                  "            test \"$cmdpath\" = " + helpPath + "; and set helppath " + sq(root.Path()) + "\n" +
                  "        end\n    end\n" +
                  "    if test \"$argv[1]\" = help\n        test -n \"$helppath\"; and echo $helppath; or echo -\n" +
                  "    else\n        echo $cmdpath\n    end\nend\n" + "complete -c " + root.name() + " -f\n";
  for (const Command* c : all) {
    std::string cond = " -n " + sq("test (" + f + ") = \"" + c->Path() + "\"");
    std::string helpCond = " -n " + sq("test (" + f + " help) = \"" + c->Path() + "\"");
    for (const Command* sub : SortedCommands(*c)) {
      std::string desc = sub->shortHelp().empty() ? "" : " -d " + sq(sub->shortHelp());
      s += "complete -c " + root.name() + cond + " -a " + sq(sub->name()) + desc + "\n";
      s += "complete -c " + root.name() + helpCond + " -a " + sq(sub->name()) + desc + "\n";
    }
    for (const Option* o : c->Options()) {
      s += "complete -c " + root.name() + cond + " -l " + o->name();
      if (o->shorthand()) s += std::string(" -s ") + o->shorthand();
      if (o->completesFiles()) s += " -r -F";
      else if (takesValue(*o)) s += " -x";
      if (!o->completionValues().empty()) s += " -a " + sq(joined(o->completionValues()));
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
