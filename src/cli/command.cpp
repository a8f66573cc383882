/*
 * Turns command-line text into typed option values and holds the tree of commands those options
 * belong to. An Option keeps its current value and whether it was set; a Command owns its options
 * and child commands and points back at its parent. Lookups by name go through Command::Options(),
 * which merges a command's own options with those its ancestors share, so a subcommand sees
 * inherited options only once it has been attached. CommandOptions offers the same options by name
 * and reads or writes the Option objects themselves, keeping no copy.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "cli/cli.h"
#include "cli/tree.h"
#include "log/log.h"
#include "log/quote.h"

namespace zavrin::cli {

// The byte goes through unsigned char because a plain char may be signed, and a negative value
// would break the range test and the kHex index. Byte 0xe9, for example, gives '\xe9': the high
// four bits pick 'e', the low four '9'.
std::string QuoteLetter(char c) {
  static const char kHex[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default:
      if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
      // A control byte, or one byte of a multi-byte character, which alone is no text.
      return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xf] + "'";
  }
}

namespace {

// The commands hold integer options as int: a wider value is refused rather than cut short.
std::optional<long long> parseInt(std::string_view text, std::string& reason) {
  if (text.empty()) {
    reason = "empty text is not an integer";
    return std::nullopt;
  }
  auto v = config::ParseDecimal(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!v) {
    reason = v.error().message();
    return std::nullopt;
  }
  return *v;
}

// Empty pieces are kept: "a,,b" appends "a", "" and "b", and "a," appends "a" and "". Only wholly
// empty text appends nothing. For the last piece comma is npos, and substr cuts the oversized
// count at the end of the text.
void splitInto(std::string_view text, std::vector<std::string>& out) {
  if (text.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

}  // namespace

// Defaults are converted without any error: a boolean is true only for exactly "true", and text
// that is no number gives 0. A list starts empty whatever its default text says. None of this goes
// through Set, so changed_ is not touched here.
Option::Option(std::string name, char shorthand, OptionType type, std::string defaultText, std::string help)
    : name_(std::move(name)),
      shorthand_(shorthand),
      type_(type),
      defaultText_(std::move(defaultText)),
      help_(std::move(help)) {
  switch (type_) {
    case OptionType::kBool: bool_ = defaultText_ == "true"; break;
    case OptionType::kInt: int_ = std::strtoll(defaultText_.c_str(), nullptr, 10); break;
    case OptionType::kText: text_ = defaultText_; break;
    case OptionType::kList: break;
  }
}

// Successful cases return from inside the switch; only a rejected boolean or integer breaks out to
// the error at the end. A rejected text leaves both the value and changed_ as they were.
Result<void> Option::Set(std::string_view text) {
  // Done before parsing, so that a value which is then rejected, and quoted in the error, has been
  // registered too.
  if (secret_) log::RegisterSecret(text);
  std::string reason;
  switch (type_) {
    case OptionType::kBool: {
      auto b = config::ParseBool(text);
      if (!b) {
        reason = "not a boolean (use true or false)";
        break;
      }
      bool_ = *b;
      changed_ = true;
      return Ok{};
    }
    case OptionType::kInt: {
      auto v = parseInt(text, reason);
      if (!v) break;
      int_ = *v;
      changed_ = true;
      return Ok{};
    }
    case OptionType::kText:
      text_ = std::string(text);
      changed_ = true;
      return Ok{};
    case OptionType::kList:
      // The first use replaces the default; later uses add to it.
      if (!changed_) list_.clear();
      // "a,b" followed by "c" gives a, b, c. Empty text on the first use leaves an empty list that
      // still counts as changed.
      splitInto(text, list_);
      changed_ = true;
      return Ok{};
  }
  std::string flag = shorthand_ ? std::string("-") + shorthand_ + ", --" + name_ : "--" + name_;
  return Error("invalid argument " + log::Quote(text) + " for " + log::Quote(flag) + " flag: " + reason);
}

// Booleans and integers are handed over as text, so 5 becomes "5"; only a list keeps its
// structure.
config::Value Option::Current() const {
  switch (type_) {
    case OptionType::kBool: return config::Value::Text(bool_ ? "true" : "false");
    case OptionType::kInt: return config::Value::Text(std::to_string(int_));
    case OptionType::kText: return config::Value::Text(text_);
    case OptionType::kList: return config::Value::TextList(list_);
  }
  return config::Value::Text("");
}

Option& Option::SetCompletionValues(std::vector<std::string> values) {
  completionValues_ = std::move(values);
  return *this;
}

Option& Option::SetCompletesFiles() {
  completesFiles_ = true;
  return *this;
}

// The help text reads the member name_, since the parameter has been moved from by then; name_
// must therefore stay declared ahead of help_. The help option is kept out of options_ so that
// Options() can drop it in favour of a declared one.
Command::Command(std::string name, std::string shortHelp)
    : name_(std::move(name)),
      short_(std::move(shortHelp)),
      help_(std::make_unique<Option>("help", 'h', OptionType::kBool, "false", "help for " + name_)) {}

std::string Command::Path() const {
  return parent_ ? parent_->Path() + " " + name_ : name_;
}

// The child must not be null. It keeps a raw pointer to this command, which must therefore stay at
// the same address while the child is in use. The returned reference survives later additions,
// because a growing vector moves only the owning pointers.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

Command* Command::FindCommand(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

// options_ owns the option, while persistent_ only points at the same object, so an option must
// not leave options_ while it is listed there.
Option& Command::add(std::unique_ptr<Option> option, bool persistent) {
  options_.push_back(std::move(option));
  if (persistent) persistent_.push_back(options_.back().get());
  return *options_.back();
}

Option& Command::AddBool(std::string name, char shorthand, bool def, std::string help, bool persistent) {
  return add(std::make_unique<Option>(std::move(name), shorthand, OptionType::kBool, def ? "true" : "false",
                                      std::move(help)),
             persistent);
}

Option& Command::AddText(std::string name, char shorthand, std::string def, std::string help, bool persistent) {
  return add(std::make_unique<Option>(std::move(name), shorthand, OptionType::kText, std::move(def), std::move(help)),
             persistent);
}

Option& Command::AddInt(std::string name, char shorthand, long long def, std::string help, bool persistent) {
  return add(std::make_unique<Option>(std::move(name), shorthand, OptionType::kInt, std::to_string(def),
                                      std::move(help)),
             persistent);
}

Option& Command::AddList(std::string name, char shorthand, std::string help, bool persistent) {
  // "[]" serves only as the default text; the constructor does not parse it.
  return add(std::make_unique<Option>(std::move(name), shorthand, OptionType::kList, "[]", std::move(help)),
             persistent);
}

Option& AddRowOption(Command& command, std::string_view name, char shorthand, OptionType type,
                     std::string_view defaultText, std::string_view help, std::string_view key,
                     unsigned flags, std::string_view completions, bool persistent) {
  std::string n(name), d(defaultText), h(help);
  Option* o = nullptr;
  switch (type) {
    case OptionType::kBool: o = &command.AddBool(n, shorthand, d == "true", h, persistent); break;
    case OptionType::kText: o = &command.AddText(n, shorthand, d, h, persistent); break;
    case OptionType::kInt:
      o = &command.AddInt(n, shorthand, d.empty() ? 0 : std::strtoll(d.c_str(), nullptr, 10), h, persistent);
      break;
    case OptionType::kList: o = &command.AddList(n, shorthand, h, persistent); break;
  }
  if ((flags & kSecret) != 0) o->SetSecret();
  if ((flags & kFiles) != 0) o->SetCompletesFiles();
  if ((flags & kCommandLineOnly) != 0) o->SetCommandLineOnly();
  if (!key.empty()) o->SetConfigKey(std::string(key));
  if (!completions.empty()) {
    std::vector<std::string> values;
    // Runs of spaces yield no empty words. For "a  b", at goes 0, 2, 3: "a" is taken, the second
    // space is skipped, then "b" is taken and at becomes 5, past the size of 4, which ends the
    // loop.
    for (size_t at = 0; at <= completions.size();) {
      size_t space = completions.find(' ', at);
      if (space == std::string_view::npos) space = completions.size();
      if (space > at) values.emplace_back(completions.substr(at, space - at));
      at = space + 1;
    }
    o->SetCompletionValues(std::move(values));
  }
  return *o;
}

void Command::SetVersion(std::string version, VersionDetails details) {
  version_ = std::move(version);
  versionDetails_ = std::move(details);
  // Each call adds another option, so a second call would leave two named "version".
  AddBool("version", 'v', false, "version for " + name_);
}

// Compares addresses, not names, and covers only options this command declared itself, not those
// it inherits.
bool Command::IsPersistent(const Option* option) const {
  return std::find(persistent_.begin(), persistent_.end(), option) != persistent_.end();
}

// Own options come first, then those of the ancestors from the nearest upwards, so the nearest
// declaration of a name wins. The pointers are borrowed from the commands that own the options.
std::vector<Option*> Command::Options() const {
  std::vector<Option*> all;
  for (const auto& o : options_) all.push_back(o.get());
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Option* o : c->persistent_) {
      // An own option of the same name shadows an inherited one.
      if (std::none_of(all.begin(), all.end(), [&](Option* a) { return a->name() == o->name(); })) {
        // This is the ancestor's own object: setting it through a subcommand changes it for every
        // command that shares it. The cast is sound because add() takes options as non-const.
        all.push_back(const_cast<Option*>(o));
      }
    }
  }
  if (std::none_of(all.begin(), all.end(), [](Option* a) { return a->name() == "help"; })) {
    all.push_back(help_.get());
  }
  std::sort(all.begin(), all.end(), [](Option* a, Option* b) { return a->name() < b->name(); });
  return all;
}

// Matches the long name only, never the shorthand, and rebuilds the merged list on each call.
Option* Command::FindOption(std::string_view name) const {
  for (Option* o : Options()) {
    if (o->name() == name) return o;
  }
  return nullptr;
}

// Inherited options count here, so the command must already be attached to its parent when a group
// names one of them. The first unknown name ends the check.
Result<void> Command::checkNames(const std::vector<std::string>& names) const {
  for (const std::string& n : names) {
    if (FindOption(n) == nullptr) return Error("no such flag -" + n);
  }
  return Ok{};
}

// Unlike the group rules below, this accepts only options declared on this very command; an
// inherited one, or the built-in help, is refused.
Result<void> Command::MarkRequired(std::string_view name) {
  bool own = std::any_of(options_.begin(), options_.end(), [&](const auto& o) { return o->name() == name; });
  if (!own) return Error("no such flag -" + std::string(name));
  required_.emplace_back(name);
  return Ok{};
}

Result<void> Command::MarkMutuallyExclusive(std::vector<std::string> names) {
  // Checked before storing, so a group with an unknown name is not recorded at all.
  if (auto r = checkNames(names); !r) return r;
  exclusive_.push_back(std::move(names));
  return Ok{};
}

Result<void> Command::MarkOneRequired(std::vector<std::string> names) {
  if (auto r = checkNames(names); !r) return r;
  oneRequired_.push_back(std::move(names));
  return Ok{};
}

std::vector<std::string> CommandOptions::Names() const {
  std::vector<std::string> names;
  for (const Option* o : command_.Options()) names.push_back(o->name());
  return names;
}

bool CommandOptions::Has(std::string_view name) const { return command_.FindOption(name) != nullptr; }

// An unknown name also gives false; Has tells it apart from an option that was never set.
bool CommandOptions::Changed(std::string_view name) const {
  const Option* o = command_.FindOption(name);
  return o != nullptr && o->changed();
}

bool CommandOptions::Secret(std::string_view name) const {
  const Option* o = command_.FindOption(name);
  return o != nullptr && o->secret();
}

// No value means that the name is unknown; an option that was never set still yields its default.
std::optional<config::Value> CommandOptions::Current(std::string_view name) const {
  const Option* o = command_.FindOption(name);
  if (o == nullptr) return std::nullopt;
  return o->Current();
}

// Goes through Option::Set, so the option counts as changed afterwards even if the text equals its
// default.
Result<void> CommandOptions::Set(std::string_view name, std::string_view text) {
  Option* o = command_.FindOption(name);
  if (o == nullptr) return Error("no such flag -" + std::string(name));
  return o->Set(text);
}

}  // namespace zavrin::cli
