// The layered loader: bindings to options, the environment, the file search and the parsed
// file, and the precedence between them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <yaml-cpp/yaml.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/key.h"
#include "files/files.h"

namespace zavrin::config {

namespace {

// Lexical clean-up of an absolute path: no empty, "." or ".." elements, no trailing separator.
std::string cleanPath(std::string_view path) {
  // The views in parts point into path, so nothing is copied until the result is built. The loop
  // runs while i <= size, so text after the last "/" is handled like any other element, even when
  // it is empty. "/etc/./a/../zavrin/" leaves etc and zavrin and gives "/etc/zavrin". A ".." at
  // the root has nothing to remove and is dropped. Symbolic links are not looked at.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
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

// stat follows symbolic links, and any failure of it counts as no file, so the search in
// ReadInConfig simply moves on. Whatever is not a directory passes here; the stricter check comes
// when the file is loaded.
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A YAML null: a plain "~", "null" or empty value (yaml-cpp's Null nodes), or any scalar
// tagged !!null.
bool isNull(const YAML::Node& node) {
  return node.IsNull() || node.Tag() == "tag:yaml.org,2002:null";
}

// Scalars stay text exactly as parsed, so numbers and booleans get their meaning only in the To...
// conversions. Mapping keys are lowered at every depth, and a key that is itself a list or mapping
// is held as its YAML text. A null inside a list or mapping becomes the empty text, whereas
// ReadInConfig drops a null at the top level.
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
        map.emplace_back(lowerKey(kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first)),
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

Getenv ProcessGetenv() {
  // The value is copied because a later change of the environment may invalidate the pointer
  // getenv returned. An unset variable gives nullopt, an empty one gives an empty text; callers
  // decide whether the two differ.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Loader::Loader(Getenv getenv, std::string workingDir)
    : getenv_(std::move(getenv)), workingDir_(std::move(workingDir)) {
  // getenv_ is called without a check elsewhere in the loader, so an empty function is replaced
  // here. workingDir_ is the base of relative paths, hence "/" when getcwd fails.
  if (!getenv_) getenv_ = ProcessGetenv();
  if (workingDir_.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) workingDir_ = buf;
    else workingDir_ = "/";
  }
}

// from is a set of characters, not a substring: each of them that occurs in a name becomes to.
void Loader::SetEnvKeyReplacer(std::string from, char to) {
  replaceFrom_ = std::move(from);
  replaceTo_ = to;
}

// Upper-casing comes before the replacement, so the replacer's characters are compared with the
// upper-case name, and the prefix goes through both steps too. With prefix "zavrin" and "-"
// replaced by "_", "requester-email" gives "ZAVRIN_REQUESTER_EMAIL".
std::string Loader::EnvName(std::string_view key) const {
  std::string name = envPrefix_.empty() ? std::string(key) : envPrefix_ + "_" + std::string(key);
  for (char& c : name) {
    c = AsciiUpper(c);
    if (replaceFrom_.find(c) != std::string::npos) c = replaceTo_;
  }
  return name;
}

// The variable itself wins over a secret read from a file. secretFiles_ is keyed by variable name,
// not by key, and holds something only after ReadSecretFiles has run.
std::optional<std::string> Loader::env(std::string_view key) const {
  if (!automaticEnv_) return std::nullopt;
  const std::string name = EnvName(key);
  auto v = getenv_(name);
  // A variable set to the empty text counts as not set.
  if (v && !v->empty()) return v;
  if (auto f = secretFiles_.find(name); f != secretFiles_.end()) return f->second;
  return std::nullopt;
}

// Only the address of options is kept, so the set must outlive the loader's use of the binding;
// values are read from it at each look-up. Binding a key again replaces its earlier option.
Result<void> Loader::BindFlag(std::string_view key, const OptionSet& options, std::string option) {
  if (!options.Has(option)) {
    return Error("flag \"" + option + "\" for key \"" + std::string(key) + "\" does not exist");
  }
  bindings_[lowerKey(key)] = Binding{&options, std::move(option)};
  return Ok{};
}

std::string Loader::expandPath(std::string_view dir) const {
  std::string in(dir);
  if (in.rfind("$HOME", 0) == 0) in = getenv_("HOME").value_or("") + in.substr(5);
  // Other $NAME and ${NAME} references; an unset variable expands to nothing.
  std::string out;
  // A "$" that starts no name is kept as it stands: at the end of the text, before a character
  // such as "/", or before a "{" that is never closed, where the rest is copied whole.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (in[start] == '{') {
      end = in.find('}', start);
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
      // end must rest on the last character of the reference, since the loop's ++i steps past it.
      // In "$A/x" the name ends at index 2, end goes back to 1, and the next turn reads the "/".
      // For the braced form end is already at the "}".
      --end;
    }
    out += getenv_(name).value_or("");
    i = end;
  }
  if (out.empty() || out[0] != '/') out = workingDir_ + "/" + out;
  return cleanPath(out);
}

void Loader::AddConfigPath(std::string_view dir) {
  // Duplicates are found after expansion, so "." and the working directory written in full count
  // as one. The order of first addition is the search order.
  std::string abs = expandPath(dir);
  if (std::find(configPaths_.begin(), configPaths_.end(), abs) == configPaths_.end()) {
    configPaths_.push_back(std::move(abs));
  }
}

// The order is the order of preference within one directory: with both a .json and a .yaml file
// present, the .json one is taken. The extension only steers the search; whichever file is found
// goes to the YAML loader.
const char* const kConfigExtensions[12] = {"json",  "toml", "yaml", "yml",    "properties", "props",
                                           "prop",  "hcl",  "tfvars", "dotenv", "env",      "ini"};

// Kept as one array of texts in the binary's data, which the end-to-end tests patch to move
// /etc/zavrin/ and /opt/zavrin/ into a test's own folder.
constexpr const char* kDefaultSearchDirs[] = {"/etc/zavrin/", "$HOME/zavrin/", "/opt/zavrin/", "."};

// The entries are returned unexpanded; "$HOME" and "." turn into real paths only when they pass
// through AddConfigPath.
std::vector<std::string> DefaultSearchDirs() {
  return {std::begin(kDefaultSearchDirs), std::end(kDefaultSearchDirs)};
}

// A file set by name skips the search, and a failure to load it is an error. A search that finds
// nothing is no error and returns found = false. Either way, values from an earlier read stay in
// place unless the new file loads.
Result<FileRead> Loader::ReadInConfig() {
  FileRead read;
  std::string openPath;
  if (!configFile_.empty()) {
    read.path = configFile_;
    openPath = configFile_[0] == '/' ? configFile_ : workingDir_ + "/" + configFile_;
  } else {
    for (const std::string& dir : configPaths_) {
      for (const char* ext : kConfigExtensions) {
        std::string candidate = joinPath(dir, configName_ + "." + ext);
        if (isFile(candidate)) {
          read.path = candidate;
          break;
        }
      }
      // The bare name is tried after all extensions, but before the next directory, so an earlier
      // directory wins with any form of the name.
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
  if (!root.IsNull() && !root.IsMap()) {
    return Error("While parsing config: the top level of " + read.path + " is not a mapping");
  }
  // The old values are dropped only once the new file has parsed and its top level is accepted. An
  // empty document has a null root and leaves file_ empty, yet counts as found.
  file_.clear();
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (isNull(kv.second)) continue;  // a null value counts as absent
      std::string key = lowerKey(kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first));
      // Lowering can make two keys equal; the later one then wins.
      file_.insert_or_assign(std::move(key), kv.second);
    }
  }
  read.found = true;
  filePath_ = read.path;
  return read;
}

// A bound option left at its default does not count as set, although Get returns that default.
bool Loader::IsSet(std::string_view rawKey) const {
  std::string key = lowerKey(rawKey);
  if (auto b = bindings_.find(key); b != bindings_.end() && b->second.options->Changed(b->second.option)) {
    return true;
  }
  if (env(key)) return true;
  return file_.count(key) > 0;
}

// The first source that has the key wins: an option given by the user, the environment or a secret
// file, the configuration file, then the option's default. A file value thus beats a default but
// never a changed option.
std::optional<Value> Loader::Get(std::string_view rawKey) const {
  std::string key = lowerKey(rawKey);
  auto b = bindings_.find(key);
  bool bound = b != bindings_.end();
  if (bound && b->second.options->Changed(b->second.option)) return b->second.options->Current(b->second.option);
  if (auto e = env(key)) return Value::Text(*e);
  if (auto f = file_.find(key); f != file_.end()) return fromYaml(f->second);
  if (bound) return b->second.options->Current(b->second.option);
  return std::nullopt;
}

// Follows the same precedence as Get, and the two must be changed together or the reported source
// will not match the value. It repeats the steps of env() because it has to tell the variable from
// the secret file.
std::string Loader::Origin(std::string_view rawKey) const {
  std::string key = lowerKey(rawKey);
  auto b = bindings_.find(key);
  bool bound = b != bindings_.end();
  if (bound && b->second.options->Changed(b->second.option)) return "--" + b->second.option;
  if (automaticEnv_) {
    const std::string name = EnvName(key);
    if (auto v = getenv_(name); v && !v->empty()) return name;
    if (secretFiles_.count(name) > 0) return name + std::string(kSecretFileSuffix);
  }
  if (file_.count(key) > 0) return filePath_;
  if (bound) return "default";
  return "";
}

// An absent key gives the empty text, the same as a key set to it; IsSet or Get tells them apart.
// A list or mapping is an error that carries the key as the caller spelled it.
Result<std::string> Loader::GetText(std::string_view key) const {
  auto v = Get(key);
  if (!v) return std::string();
  auto text = ToText(*v);
  if (!text) return Error("'" + std::string(key) + "': " + text.error().message());
  return text;
}

// Built on the first call; the language makes that construction happen once even when threads race
// to it.
Loader& Global() {
  static Loader loader;
  return loader;
}

}  // namespace zavrin::config
