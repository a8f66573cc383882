// The settings read from the environment alone, and the one rule by which their values are read.
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace zavrin::config {

namespace {

// The two numbers are the inclusive bounds of the numeric kinds; in text rows they are 0 and
// unused, because EnvironmentValue returns before its range check. The descriptions repeat the
// bounds in words, so a changed bound needs its text changed too. Values such as "60" are not
// filled in by the readers below: an unset variable yields no value there.
constexpr EnvironmentSetting kSettings[] = {
    {"ZAVRIN_BASE_URL", EnvironmentSetting::kText, 0, 0, "",
     "Replaces the CA API base URL of every call (a private deployment, a test CA): https://, or plain "
     "http:// only to a loopback host (localhost, 127.0.0.0/8, ::1); anything else fails the run.",
     false},
    {"ZAVRIN_CONNECT_TIMEOUT", EnvironmentSetting::kSeconds, 1, 86400, "60",
     "Whole seconds (1 to 86400) within which the TCP connection and the TLS handshake to the CA must be done.",
     false},
    {"ZAVRIN_STALL_TIMEOUT", EnvironmentSetting::kSeconds, 1, 86400, "300",
     "Whole seconds (1 to 86400) in a row of less than 1 KiB per second after which a transfer fails.", false},
    {"ZAVRIN_DNS_RESOLVER", EnvironmentSetting::kText, 0, 0, "8.8.8.8:53",
     "host:port of the recursive resolver used for TXT look-ups (validation).", true},
    {"ZAVRIN_VALIDATION_POLL_INTERVAL_MS", EnvironmentSetting::kMilliseconds, 1, 86400000, "5000",
     "Milliseconds (1 to 86400000) of validation's pause between two mailbox searches and between two "
     "questions to the CA.",
     true},
    {"ZAVRIN_VALIDATION_TIMEOUT_MS", EnvironmentSetting::kMilliseconds, 1, 86400000, "300000",
     "Milliseconds (1 to 86400000) that validation waits for the CA to confirm each domain.", true},
    {"SSL_CERT_FILE", EnvironmentSetting::kText, 0, 0, "",
     "A PEM bundle that replaces the system trust store for HTTPS and IMAPS.", false},
    {"SSL_CERT_DIR", EnvironmentSetting::kText, 0, 0, "",
     "A directory hashed with openssl rehash that replaces the system trust store for HTTPS and IMAPS.", false},
    // Read by libcurl itself; listed so that the manual and `zavrin config` show them.
    {"HTTPS_PROXY", EnvironmentSetting::kText, 0, 0, "",
     "http://host:port of a proxy that every call to the CA is tunnelled through with CONNECT (TLS and the "
     "certificate check stay end to end); https_proxy serves too.",
     false},
    {"NO_PROXY", EnvironmentSetting::kText, 0, 0, "",
     "Hosts reached without the proxy: a comma-separated list of names (a name also covers its subdomains), "
     "IP addresses, or * for all; no_proxy serves too.",
     false},
};

// Meant for the two numeric kinds only; a text setting never gets here, as EnvironmentValue
// returns it earlier.
const char* unitName(EnvironmentSetting::Kind kind) {
  return kind == EnvironmentSetting::kSeconds ? "seconds" : "milliseconds";
}

}  // namespace

// The span views a static table, so it and pointers into it stay valid for the whole run.
std::span<const EnvironmentSetting> EnvironmentSettings() { return kSettings; }

// The match is exact, case included: "ssl_cert_file" finds nothing and gives null.
const EnvironmentSetting* FindEnvironmentSetting(std::string_view name) {
  for (const EnvironmentSetting& s : kSettings) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Returns the text as written, even for a numeric setting, once it has passed the range check. For
// ZAVRIN_CONNECT_TIMEOUT, "90" comes back as "90", while "0", "1.5" and "60s" fail with the
// allowed range in the message. Unset and empty both give no value. getenv must hold a function
// here; there is no fallback to the process environment.
Result<std::optional<std::string>> EnvironmentValue(const EnvironmentSetting& setting, const Getenv& getenv) {
  std::optional<std::string> text = getenv(std::string(setting.name));
  if (!text || text->empty()) return std::optional<std::string>();
  if (setting.kind == EnvironmentSetting::kText) return text;
  if (!ParseDecimal(*text, setting.min, setting.max)) {
    return Error("invalid " + std::string(setting.name) + " " + log::QuoteIfNeeded(*text) +
                 ": want a whole number of " + unitName(setting.kind) + " from " + std::to_string(setting.min) +
                 " to " + std::to_string(setting.max));
  }
  return text;
}

// An unknown name or a text setting is an error, which keeps it apart from a numeric setting that
// is merely unset and gives no value. The number is in the setting's own unit, with no conversion:
// 300 for a kSeconds setting means seconds, 5000 for a kMilliseconds one means milliseconds.
Result<std::optional<long long>> EnvironmentNumber(std::string_view name, const Getenv& getenv) {
  const EnvironmentSetting* setting = FindEnvironmentSetting(name);
  if (setting == nullptr || setting->kind == EnvironmentSetting::kText) {
    return Error(std::string(name) + " is no numeric setting");
  }
  auto text = EnvironmentValue(*setting, getenv);
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<long long>();
  // The result is dereferenced without a check because EnvironmentValue has just parsed the same
  // text with the same bounds.
  return std::optional<long long>(*ParseDecimal(**text, setting->min, setting->max));
}

}  // namespace zavrin::config
