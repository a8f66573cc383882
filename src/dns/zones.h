// The zones file layout and zone matching: which entry (server, key, transport) serves a
// domain. Pure functions over read-only entries; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/result.h"
#include "dns/dns.h"

namespace zavrin::dns {

// Whether `name` ends in a "." that is not escaped with a backslash ("a\." does not).
bool isFqdn(std::string_view name);
// `name` with a final "." appended unless it is fully qualified already.
std::string fqdn(std::string_view name);

// The entries of a zones file document: the root a mapping (or empty), "zones" a sequence of
// mappings whose six known keys take scalars; other keys are ignored. Fails naming the line of
// the first node that does not fit.
[[nodiscard]] Result<std::vector<ProviderConfig>> parseZones(const YAML::Node& root);

// The entry that serves `domain`: of the entries whose domain is `domain` or a parent of it,
// the one with the most labels as written (the earlier on a tie), unless a catch-all entry
// (no domain) comes later, which then wins. Fails with
// "no matching DNS provider found for domain %s".
[[nodiscard]] Result<const ProviderConfig*> matchingProvider(
    const std::vector<ProviderConfig>& configs, std::string_view domain);

}  // namespace zavrin::dns
