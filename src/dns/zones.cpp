/*
 * Turns a YAML document into provider entries and later picks the one that serves a domain.
 * parseZones walks the root and hands each zone to parseEntry, which fills a ProviderConfig
 * through the kKeys table; the first error ends the parse and drops the entries read so far.
 * Values are checked only for being scalars, so an entry may lack a nameserver or key.
 * matchingProvider depends on the entries keeping their file order.
 */
#include "dns/zones.h"

#include <algorithm>
#include <utility>

namespace zavrin::dns {
namespace {

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.line < 0) return "";
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// A scalar's text; null (written "~", "null" or left empty) is the empty text, as an absent key.
Result<std::string> text(const YAML::Node& node, const std::string& key) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) {
    return Error("zones file: " + key + where(node) + ": expected a text, got " + kindName(node));
  }
  return node.Scalar();
}

struct Key {
  const char* name;
  std::string ProviderConfig::*field;
};
// parseEntry writes through these member pointers, so a new text setting needs only a field and a
// row here.
constexpr Key kKeys[] = {
    {"domain", &ProviderConfig::BaseDomain},
    {"nameserver", &ProviderConfig::Nameserver},
    {"tsig_key_name", &ProviderConfig::TsigKeyName},
    {"tsig_secret", &ProviderConfig::TsigSecret},
    {"tsig_secret_alg", &ProviderConfig::TsigSecretAlg},
    {"net", &ProviderConfig::Net},
};

Result<ProviderConfig> parseEntry(const YAML::Node& node) {
  ProviderConfig config;
  if (node.IsNull()) return config;
  if (!node.IsMap()) {
    return Error("zones file: zone entry" + where(node) + ": expected a mapping, got " +
                 kindName(node));
  }
  for (const auto& item : node) {
    if (!item.first.IsScalar()) continue;
    const std::string& name = item.first.Scalar();
    for (const Key& key : kKeys) {
      if (name != key.name) continue;
      auto value = text(item.second, name);
      if (!value) return std::move(value).error();
      // A key that comes up again overwrites the earlier value.
      config.*key.field = std::move(*value);
    }
  }
  return config;
}

// Counts dots plus one, on the name as written: "example.net" gives 2, "example.net." 3 and the
// empty name 1.
size_t parts(std::string_view domain) {
  return static_cast<size_t>(std::count(domain.begin(), domain.end(), '.')) + 1;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool isFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  name.remove_suffix(1);
  size_t backslashes = 0;
  while (backslashes < name.size() && name[name.size() - 1 - backslashes] == '\\') ++backslashes;
  // Backslashes pair up, so only an odd run leaves one to escape the dot: one before it means
  // escaped, two are a literal backslash and a real final dot.
  return backslashes % 2 == 0;
}

std::string fqdn(std::string_view name) {
  std::string out(name);
  if (!isFqdn(name)) out += '.';
  return out;
}

Result<std::vector<ProviderConfig>> parseZones(const YAML::Node& root) {
  std::vector<ProviderConfig> configs;
  if (!root.IsDefined() || root.IsNull()) return configs;
  if (!root.IsMap()) {
    return Error("zones file" + where(root) + ": expected a mapping with the key zones, got " +
                 kindName(root));
  }
  for (const auto& item : root) {
    if (!item.first.IsScalar() || item.first.Scalar() != "zones") continue;
    const YAML::Node& zones = item.second;
    if (zones.IsNull()) {
      configs.clear();
      continue;
    }
    if (!zones.IsSequence()) {
      return Error("zones file: zones" + where(zones) + ": expected a sequence of zone entries, got " +
                   kindName(zones));
    }
    // A repeated zones key replaces the earlier list instead of adding to it.
    configs.clear();
    for (const auto& node : zones) {
      auto entry = parseEntry(node);
      if (!entry) return std::move(entry).error();
      configs.push_back(std::move(*entry));
    }
  }
  return configs;
}

Result<const ProviderConfig*> matchingProvider(const std::vector<ProviderConfig>& configs,
                                               std::string_view domain) {
  const std::string d = fqdn(domain);
  const ProviderConfig* candidate = nullptr;
  for (const ProviderConfig& config : configs) {
    if (config.BaseDomain.empty()) {
      // Taken without comparing labels. Later entries then compete with its count of 1, so
      // "example.net" (2) replaces it but "net" (1) does not.
      candidate = &config;
      continue;
    }
    const std::string z = fqdn(config.BaseDomain);
    // Both names end in a dot here, and the leading "." forces a label boundary: "xexample.net."
    // does not end with ".example.net.".
    if (d != z && !endsWith(d, "." + z)) continue;
    if (candidate == nullptr || parts(config.BaseDomain) > parts(candidate->BaseDomain)) {
      candidate = &config;
    }
  }
  if (candidate == nullptr) {
    return Error("no matching DNS provider found for domain " + std::string(domain));
  }
  // Points into `configs`, so it is valid only while that vector lives and is not changed.
  return candidate;
}

}  // namespace zavrin::dns
