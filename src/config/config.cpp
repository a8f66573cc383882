/*
 * Resolves configuration keys through layers: a changed option, the environment, a secret read
 * from a file, the YAML file, then the bound option's default. Keys are lowered on every way in,
 * so bindings, file entries and look-ups meet under one spelling. Environment settings and
 * bindings must be in place before ReadSecretFiles, which uses both to decide what to read, and
 * ReadInConfig must run before file values can be seen. LoadCommandConfig drives that order, then
 * copies the results into the command's record and back into its options.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "files/files.h"
#include "log/log.h"

namespace zavrin::config {

namespace {

// Touches ASCII letters only, so the result does not depend on the locale; other bytes pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* kindName(const Value& v) {
  switch (v.data.index()) {
    case 0: return "a text";
    case 1: return "a list";
    default: return "a mapping";
  }
}

// Lexical clean-up of an absolute path: no empty, "." or ".." elements, no trailing separator.
std::string cleanPath(std::string_view path) {
  // Works on the elements as a stack: "/a/./b//../c/" pushes a and b, drops b at "..", pushes c
  // and gives "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A ".." with nothing left to drop is ignored, so "/../x" becomes "/x" and the path cannot
    // climb above the root.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// `name` inside the clean absolute directory `dir`; the root directory adds no second "/".
std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// Follows symbolic links and accepts anything that is not a directory, so a directory that happens
// to bear the configuration's name does not end the search.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A YAML null: a plain "~", "null" or empty value (yaml-cpp's Null nodes), or any scalar
// tagged !!null.
bool isNull(const YAML::Node& node) {
  return node.IsNull() || node.Tag() == "tag:yaml.org,2002:null";
}

// Converts recursively, lowering the keys of each mapping on the way down. A key that is itself a
// list or mapping is written out as YAML text. Nulls inside a value become the empty text, which
// keeps list positions intact, whereas ReadInConfig drops a null at the top level altogether.
Value fromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const auto& item : node) list.push_back(fromYaml(item));
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& kv : node) {
        map.emplace_back(lower(kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first)),
                         fromYaml(kv.second));
      }
      return Value{std::move(map)};
    }
    case YAML::NodeType::Scalar:
      return Value::Text(isNull(node) ? "" : node.Scalar());
    default:
      return Value::Text("");
  }
}

}  // namespace

Value Value::TextList(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.push_back(Text(s));
  return Value{std::move(list)};
}

// Nested values are rendered by recursion and nothing is quoted, so the list of "a b" and "c"
// reads "[a b c]" and cannot be split back reliably.
std::string Value::Render() const {
  if (const auto* s = std::get_if<std::string>(&data)) return *s;
  std::string out;
  if (const auto* list = std::get_if<List>(&data)) {
    out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*list)[i].Render();
    }
    return out + "]";
  }
  // A mapping is written as map[key:value ...] with its keys in sorted order, whatever order
  // the file gave them: {b: 1, a: [x, y]} reads "map[a:[x y] b:1]".
  Map sorted = std::get<Map>(data);
  // Sorts a copy, leaving the value in file order; the stable sort keeps entries with equal keys
  // in the order they had.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ' ';
    out += sorted[i].first + ":" + sorted[i].second.Render();
  }
  return out + "]";
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

Result<std::string> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.data)) return *s;
  return Error(std::string("expected a text, got ") + kindName(v));
}

Result<bool> ToBool(const Value& v) {
  const auto* s = std::get_if<std::string>(&v.data);
  if (s == nullptr) return Error(std::string("expected a boolean, got ") + kindName(v));
  if (s->empty()) return false;
  if (auto b = ParseBool(*s)) return *b;
  return Error("cannot parse \"" + *s + "\" as a boolean");
}

Result<std::vector<std::string>> ToList(const Value& v) {
  std::vector<std::string> out;
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    if (s->empty()) return out;
    size_t start = 0;
    for (;;) {
      size_t comma = s->find(',', start);
      // After the last comma the length is computed from npos, which substr cuts to the rest of
      // the text. Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
      out.push_back(s->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (const auto* list = std::get_if<Value::List>(&v.data)) {
    // The elements must be texts themselves: a nested list or mapping fails the whole conversion,
    // and no partial list is returned.
    for (const Value& item : *list) {
      auto text = ToText(item);
      if (!text) return Error("list element: " + text.error().message());
      out.push_back(std::move(*text));
    }
    return out;
  }
  return Error("expected a list, got a mapping");
}

// Both arguments have fallbacks: an empty function reads the process environment, and an empty
// directory becomes the current one, or "/" when getcwd fails, for instance because the path does
// not fit the buffer.
Loader::Loader(Getenv getenv, std::string workingDir)
    : getenv_(std::move(getenv)), workingDir_(std::move(workingDir)) {
  if (!getenv_) {
    getenv_ = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  if (workingDir_.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) workingDir_ = buf;
    else workingDir_ = "/";
  }
}

void Loader::SetEnvKeyReplacer(std::string from, char to) {
  replaceFrom_ = std::move(from);
  replaceTo_ = to;
}

// Replacement is tested after upper-casing and covers the prefix too. With prefix "ZAVRIN", `from`
// "-." and '_' as the replacement, "api-key" becomes "ZAVRIN_API_KEY".
std::string Loader::EnvName(std::string_view key) const {
  std::string name = envPrefix_.empty() ? std::string(key) : envPrefix_ + "_" + std::string(key);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (replaceFrom_.find(c) != std::string::npos) c = replaceTo_;
  }
  return name;
}

std::optional<std::string> Loader::env(std::string_view key) const {
  if (!automaticEnv_) return std::nullopt;
  const std::string name = EnvName(key);
  auto v = getenv_(name);
  // A variable set to the empty text counts as not set.
  if (v && !v->empty()) return v;
  // Secrets from files are consulted only after the real variable, so a variable set to a
  // non-empty text wins over the file.
  if (auto f = secretFiles_.find(name); f != secretFiles_.end()) return f->second;
  return std::nullopt;
}

Result<std::optional<std::string>> ReadSecretFile(const std::string& variable,
                                                  const Getenv& getenv) {
  std::optional<std::string> path;
  if (getenv) {
    path = getenv(variable);
  } else if (const char* v = std::getenv(variable.c_str())) {
    path = v;
  }
  if (!path || path->empty()) return std::optional<std::string>();
  // Failures name the variable, not the key, because the variable is what the user has to correct.
  auto fail = [&](const std::string& reason) { return Error(variable + ": " + reason); };
  auto text = files::ReadRegularFile(*path);
  if (!text) return fail(text.error().message());
  std::string value = std::move(*text);
  // Files written by editors and `echo` end in a line feed that is no part of the secret.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  // Checked after the line feed is removed, so a file holding just "\n" fails as empty. Only one
  // line feed goes: "x\n\n" keeps its second.
  if (value.empty()) return fail(*path + " is empty");
  log::RegisterSecret(value);
  struct stat st {};
  // A failing stat only skips the warning, since the content has been read by then.
  if (::stat(path->c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::Warn("Secret file is readable by group or others",
              {{"variable", variable}, {"path", *path}});
  }
  return std::optional<std::string>(std::move(value));
}

// Stores each value under its variable name, where env finds it. Keys already answered by a
// changed option or a non-empty variable are passed over, so a bad file path for them does not
// fail the run. Does nothing unless automatic look-up is on.
Result<void> Loader::ReadSecretFiles(const std::vector<std::string>& keys) {
  if (!automaticEnv_) return Ok{};
  for (const std::string& rawKey : keys) {
    const std::string key = lower(rawKey);
    if (auto b = bindings_.find(key);
        b != bindings_.end() && b->second.options->Changed(b->second.option))
      continue;
    const std::string name = EnvName(key);
    // Two keys may map to the same variable name; the first one read serves both.
    if (secretFiles_.count(name) > 0) continue;
    if (auto v = getenv_(name); v && !v->empty()) continue;
    auto value = ReadSecretFile(name + std::string(kSecretFileSuffix), getenv_);
    if (!value) return std::move(value).error();
    if (*value) secretFiles_.emplace(name, std::move(**value));
  }
  return Ok{};
}

Result<void> Loader::BindFlag(std::string_view key, const OptionSet& options, std::string option) {
  if (!options.Has(option)) {
    return Error("flag \"" + option + "\" for key \"" + std::string(key) + "\" does not exist");
  }
  // Keeps a pointer to the option set, so later changes to its options show through the binding.
  // Binding a key again replaces the earlier binding.
  bindings_[lower(key)] = Binding{&options, std::move(option)};
  return Ok{};
}

std::string Loader::expandPath(std::string_view dir) const {
  std::string in(dir);
  if (in.rfind("$HOME", 0) == 0) in = getenv_("HOME").value_or("") + in.substr(5);
  // Other $NAME and ${NAME} references; an unset variable expands to nothing.
  std::string out;
  // Copies plain characters and replaces references as it goes. With ENV set to "prod" and "/srv"
  // as the working directory, "conf/${ENV}/x" becomes "/srv/conf/prod/x". A "$" that starts no
  // name stays as it is.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (in[start] == '{') {
      end = in.find('}', start);
      // Without a closing brace the rest of the text is copied literally.
      if (end == std::string::npos) {
        out += in.substr(i);
        break;
      }
      name = in.substr(start + 1, end - start - 1);
    } else {
      end = start;
      while (end < in.size() && (std::isalnum(static_cast<unsigned char>(in[end])) || in[end] == '_')) ++end;
      if (end == start) {
        out += in[i];
        continue;
      }
      name = in.substr(start, end - start);
      // Steps back to the last character of the name, because the loop's ++i moves past `end`;
      // otherwise the character after the name would be lost.
      --end;
    }
    out += getenv_(name).value_or("");
    i = end;
  }
  if (out.empty() || out[0] != '/') out = workingDir_ + "/" + out;
  return cleanPath(out);
}

void Loader::AddConfigPath(std::string_view dir) {
  std::string abs = expandPath(dir);
  // Compares expanded, cleaned paths, so "/etc/zavrin/" and "/etc/zavrin" count as one directory,
  // which keeps its first place in the order.
  if (std::find(configPaths_.begin(), configPaths_.end(), abs) == configPaths_.end()) {
    configPaths_.push_back(std::move(abs));
  }
}

// The order decides which file wins when a directory holds several: a ".json" is taken before a
// ".yaml". The extension does not choose a parser.
const char* const kConfigExtensions[12] = {"json",  "toml", "yaml", "yml",    "properties", "props",
                                           "prop",  "hcl",  "tfvars", "dotenv", "env",      "ini"};

std::vector<std::string> DefaultSearchDirs() { return {"/etc/zavrin/", "$HOME/zavrin/", "/opt/zavrin/", "."}; }

Result<FileRead> Loader::ReadInConfig() {
  FileRead read;
  std::string openPath;
  if (!configFile_.empty()) {
    read.path = configFile_;
    // The path is reported as the user gave it, but opened relative to the loader's working
    // directory.
    openPath = configFile_[0] == '/' ? configFile_ : workingDir_ + "/" + configFile_;
  } else {
    // Directory order outranks extension order: any match in an earlier directory ends the search,
    // even if a later one holds an extension listed sooner.
    for (const std::string& dir : configPaths_) {
      for (const char* ext : kConfigExtensions) {
        std::string candidate = joinPath(dir, configName_ + "." + ext);
        if (isFile(candidate)) {
          read.path = candidate;
          break;
        }
      }
      if (read.path.empty() && isFile(joinPath(dir, configName_))) read.path = joinPath(dir, configName_);
      if (!read.path.empty()) break;
    }
    if (read.path.empty()) return read;  // found = false
    openPath = read.path;
  }
  // Regular files only, bounded in size and in alias expansion, no key twice in a mapping.
  auto loaded = files::LoadYAMLFile(openPath);
  if (!loaded) return std::move(loaded).error();
  const YAML::Node& root = *loaded;
  // An empty document has a null root and is accepted: the file counts as found but supplies no
  // values.
  if (!root.IsNull() && !root.IsMap()) {
    return Error("While parsing config: the top level of " + read.path + " is not a mapping");
  }
  // Cleared only once the new document has been accepted, so a failed read leaves the earlier
  // values in place.
  file_.clear();
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (isNull(kv.second)) continue;  // a null value counts as absent
      std::string key = lower(kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first));
      // If two keys become equal once lowered, the later one replaces the earlier.
      file_.insert_or_assign(std::move(key), kv.second);
    }
  }
  read.found = true;
  return read;
}

// Differs from Get in one case: a bound option still at its default does not count as set,
// although Get returns that default.
bool Loader::IsSet(std::string_view rawKey) const {
  std::string key = lower(rawKey);
  if (auto b = bindings_.find(key); b != bindings_.end() && b->second.options->Changed(b->second.option)) {
    return true;
  }
  if (env(key)) return true;
  return file_.count(key) > 0;
}

std::optional<Value> Loader::Get(std::string_view rawKey) const {
  std::string key = lower(rawKey);
  auto b = bindings_.find(key);
  bool bound = b != bindings_.end();
  if (bound && b->second.options->Changed(b->second.option)) return b->second.options->Current(b->second.option);
  if (auto e = env(key)) return Value::Text(*e);
  // Each call converts the node afresh, so the caller gets its own copy.
  if (auto f = file_.find(key); f != file_.end()) return fromYaml(f->second);
  if (bound) return b->second.options->Current(b->second.option);
  return std::nullopt;
}

Result<std::string> Loader::GetText(std::string_view key) const {
  auto v = Get(key);
  // A key without a value reads as the empty text, not as an error; only a list or mapping fails.
  if (!v) return std::string();
  auto text = ToText(*v);
  if (!text) return Error("'" + std::string(key) + "': " + text.error().message());
  return text;
}

Loader& Global() {
  // Created on the first call, with no prefix and automatic look-up off until the caller
  // configures them.
  static Loader loader;
  return loader;
}

namespace {

Error failure(std::string logMessage, const Error& e) {
  return Error(e.message()).WithDetail(LoadFailure{std::move(logMessage)});
}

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

  for (const FlagKey& fk : load.flagKeys) {
    if (auto r = loader.BindFlag(fk.key, *load.options, std::string(fk.option)); !r) {
      return failure("Failed to bind flag", r.error());
    }
  }

  // Only options marked secret are gathered, so a "_FILE" variable for an ordinary option is not
  // read.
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

  for (const Field& field : load.fields) {
    auto v = loader.Get(field.key);
    // A bound key at least yields its option's default, so what is skipped here has neither a
    // binding nor a value, and its field keeps its initial content.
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
    // The option's own name is tried first; the mapped key counts only when that name is not set.
    // If both are in the file, the own name wins.
    if (loader.IsSet(name)) {
      v = loader.Get(name);
    } else {
      auto fk = std::find_if(load.flagKeys.begin(), load.flagKeys.end(),
                             [&](const FlagKey& k) { return k.option == name; });
      if (fk != load.flagKeys.end() && loader.IsSet(fk->key)) v = loader.Get(fk->key);
    }
    if (!v) continue;
    // The value passes through its text form and is parsed like typed input, so a value the option
    // does not accept fails the load here.
    if (auto r = load.options->Set(name, v->Render()); !r) return failure("Failed to set flag", r.error());
  }
  return Ok{};
}

}  // namespace zavrin::config
