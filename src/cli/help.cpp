// Help and usage texts, laid out like the usual subcommand tools: usage lines, the subcommands,
// the command's own options and the inherited global options, each list sorted by name.
#include <algorithm>

#include "cli/cli.h"
#include "cli/tree.h"

namespace zavrin::cli {

// The pointers are borrowed from `c`, so they hold only while its subcommands live. Sorting them
// leaves the order in `c` as it was.
std::vector<const Command*> SortedCommands(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& sub : c.commands()) out.push_back(sub.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

std::string ValueName(const Option& o) {
  switch (o.type()) {
    case OptionType::kBool: return "";
    case OptionType::kInt: return "int";
    case OptionType::kText: return "string";
    case OptionType::kList: return "strings";
  }
  return "";
}

namespace {

// Rows are collected first because the column width is known only once the longest left part has
// been built.
std::string optionLines(const std::vector<const Option*>& options) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Option* o : options) {
    // Both forms put "--" at column 6, so long names line up with or without a shorthand.
    std::string left = o->shorthand() ? std::string("  -") + o->shorthand() + ", --" + o->name() : "      --" + o->name();
    if (std::string v = ValueName(*o); !v.empty()) left += " " + v;
    std::string right = o->help();
    // The default is compared as text whatever the type, so a text option defaulting to "0" shows
    // no default either.
    bool zero = o->defaultText().empty() || o->defaultText() == "false" || o->defaultText() == "0" ||
                o->defaultText() == "[]";
    if (!zero) {
      right += o->type() == OptionType::kText ? " (default \"" + o->defaultText() + "\")"
                                              : " (default " + o->defaultText() + ")";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    // `width` is the maximum, so the subtraction cannot wrap. With width 12, a left part of 10
    // gets 5 spaces and the longest gets 3.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

// Sections bring their own leading newlines and leave none behind, so any of them can be absent
// without upsetting the spacing.
std::string UsageText(const Command& c) {
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + (c.parent() ? c.parent()->Path() + " " : "") + (c.use().empty() ? c.name() : c.use()) + " [flags]";
  auto subs = SortedCommands(c);
  if (!subs.empty()) out += "\n  " + c.Path() + " [command]";
  if (!subs.empty()) {
    // Names pad to at least 11 columns plus one space: "help" gets 8 spaces.
    size_t width = 11;
    for (const Command* s : subs) width = std::max(width, s->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* s : subs) {
      out += "\n  " + s->name() + std::string(width - s->name().size() + 1, ' ') + s->shortHelp();
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
  }
  std::vector<const Option*> own, inherited;
  for (const Option* o : c.Options()) {
    // Matching is by address, not name; "help" is listed as own wherever it is defined.
    bool isOwn = o->name() == "help" ||
                 std::any_of(c.ownOptions().begin(), c.ownOptions().end(), [&](const auto& p) { return p.get() == o; });
    (isOwn ? own : inherited).push_back(o);
  }
  if (!own.empty()) out += "\n\nFlags:\n" + optionLines(own);
  // The own list already ends in a newline, so one more makes the blank line; without that list
  // two are needed.
  if (!inherited.empty()) out += (own.empty() ? "\n\n" : "\n") + std::string("Global Flags:\n") + optionLines(inherited);
  // Drops the newline that `optionLines` left, since what follows adds its own.
  if (!own.empty() || !inherited.empty()) out.pop_back();
  if (!subs.empty()) out += "\n\nUse \"" + c.Path() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string HelpText(const Command& c) {
  std::string intro = !c.longHelp().empty() ? c.longHelp() : c.shortHelp();
  return intro.empty() ? UsageText(c) : intro + "\n\n" + UsageText(c);
}

}  // namespace zavrin::cli
