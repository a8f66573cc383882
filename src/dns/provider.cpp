/*
 * Builds a DNSProvider from a zones file and answers questions about its stored entries.
 * NewDNSProvider loads the YAML, parses it into ProviderConfig entries and hands these to the
 * constructor, which fills in missing options and registers each entry's TSIG secret with the log.
 * Failures while loading are printed to standard output as well as returned to the caller.
 * Configured and CheckSecret find a domain's entry through the same matching function.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/write_all.h"
#include "dns/dns.h"
#include "dns/tsig.h"
#include "dns/zones.h"
#include "files/files.h"
#include "log/log.h"

namespace zavrin::dns {
namespace {

// Used when the caller names no resolver.
constexpr const char* kPublicResolver = "8.8.8.8:53";

// A failed write is ignored, because the callers return the same error anyway.
void printLine(const std::string& line) {
  (void)WriteAll(STDOUT_FILENO, log::Redact(line) + "\n", "/dev/stdout");
}

// An empty resolver or a missing clock is replaced here, so options_ holds both from construction
// on; the timeout stays as given.
ProviderOptions withDefaults(ProviderOptions options) {
  if (options.resolver.empty()) options.resolver = kPublicResolver;
  if (!options.clock) {
    options.clock = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
  }
  return options;
}

}  // namespace

DNSProvider::DNSProvider(std::vector<ProviderConfig> configs, ProviderOptions options)
    : configs_(std::move(configs)), options_(withDefaults(std::move(options))) {
  for (const ProviderConfig& config : configs_) log::RegisterSecret(config.TsigSecret);
}

bool DNSProvider::Configured(std::string_view domain) const {
  return matchingProvider(configs_, domain).ok();
}

Result<void> DNSProvider::CheckSecret(std::string_view domain) const {
  auto found = matchingProvider(configs_, domain);
  if (!found) return std::move(found).error();
  // Only whether the base64 decodes matters here; the decoded bytes are dropped.
  if (auto decoded = fromBase64((*found)->TsigSecret); !decoded) return std::move(decoded).error();
  return Ok{};
}

Result<DNSProvider> NewDNSProvider(const std::string& path, ProviderOptions options) {
  auto doc = files::LoadYAMLFile(path);
  if (!doc) {
    // LoadYAMLFile reads and parses in one; a file that cannot even be read is a read error.
    if (auto text = files::ReadRegularFile(path); !text) {
      printLine("Error reading config file:  " + text.error().message());
      return std::move(text).error();
    }
    printLine("Error unmarshalling config file:  " + doc.error().message());
    return std::move(doc).error();
  }
  auto configs = parseZones(*doc);
  if (!configs) {
    printLine("Error unmarshalling config file:  " + configs.error().message());
    return std::move(configs).error();
  }
  return DNSProvider(std::move(*configs), std::move(options));
}

}  // namespace zavrin::dns
