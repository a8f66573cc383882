#include "cmd/validation.h"

#include "cmd/commands.h"
#include "log/log.h"

namespace zavrin::cmd {

namespace {

using Row = cli::OptionRow<ValidationOptions>;
using cli::OptionType;

// Every option of validation and the member of ValidationOptions it fills. validation reads no
// configuration, so no row has a key.
constexpr Row kOptions[] = {
    // imap-host is required, so its placeholder default never takes effect.
    {"imap-host", '\0', OptionType::kText, "imap.example.com", "IMAP server hostname", "",
     &ValidationOptions::imapHost, cli::kRequired},
    {"imap-port", '\0', OptionType::kInt, "993", "IMAP server port", "", &ValidationOptions::imapPort},
    {"imap-username", '\0', OptionType::kText, "", "IMAP server username", "", &ValidationOptions::imapUsername,
     cli::kRequired},
    {"imap-password", '\0', OptionType::kText, "", "IMAP server password", "", &ValidationOptions::imapPassword,
     cli::kRequired | cli::kSecret},
    {"username", 'u', OptionType::kText, "", "Zavrin username", "", &ValidationOptions::username, cli::kRequired},
    {"password", 'p', OptionType::kText, "", "Zavrin password", "", &ValidationOptions::password,
     cli::kRequired | cli::kSecret},
    {"totp-seed", 't', OptionType::kText, "", "Zavrin TOTP seed", "", &ValidationOptions::totpSeed,
     cli::kRequired | cli::kSecret},
    {"domains", '\0', OptionType::kList, "", "Domains to validate", "", &ValidationOptions::domains},
    {"email", '\0', OptionType::kText, "", "Email to send validation code to", "", &ValidationOptions::email,
     cli::kRequired},
    {"dns", '\0', OptionType::kText, "", "Path to dns config", "", &ValidationOptions::dns,
     cli::kRequired | cli::kFiles},
    {"grace-delta", '\0', OptionType::kInt, "1", "Grace period delta in seconds", "", &ValidationOptions::graceDelta},
    {"mail-timeout", '\0', OptionType::kInt, "1800",
     "Maximum seconds to wait for the validation code emails (0 = no limit)", "", &ValidationOptions::mailTimeout},
};

}  // namespace

Result<std::unique_ptr<cli::Command>> NewValidationCommand() {
  auto c = std::make_unique<cli::Command>("validation");
  if (auto r = cli::AddOptions<ValidationOptions>(*c, kOptions); !r) return r.error();
  // validation reads no configuration: only its secrets may also come from files, through
  // ZAVRIN_PASSWORD_FILE, ZAVRIN_TOTP_SEED_FILE and ZAVRIN_IMAP_PASSWORD_FILE, read before the
  // required-option check so that they satisfy it.
  c->SetPreRun([](cli::Command& self) -> std::optional<int> {
    for (const auto& option : self.ownOptions()) {
      if (!option->secret() || option->changed()) continue;
      const std::string variable =
          config::Global().EnvName(option->name()) + std::string(config::kSecretFileSuffix);
      auto value = config::ReadSecretFile(variable);
      if (!value) {
        log::Error("Failed to read secret file", {{"error", value.error()}});
        return 1;
      }
      if (!*value) continue;
      if (auto r = option->Set(**value); !r) {
        log::Error("Failed to set flag", {{"error", r.error()}});
        return 1;
      }
    }
    return std::nullopt;
  });
  c->SetRun([](cli::Command& self) {
    if (auto failed = CheckBaseURL()) return *failed;
    ValidationOptions o;
    cli::FillFromOptions<ValidationOptions>(self, kOptions, o);
    if (o.mailTimeout < 0) {
      log::Error("invalid options", {{"error", Error("--mail-timeout must not be negative")}});
      return 1;
    }
    // validation takes its values from its options alone, the global ones included.
    GlobalOptions global;
    global.debug = self.FindOption("debug")->BoolValue();
    global.environment = self.FindOption("environment")->TextValue();
    auto timings = ValidationTimingsFromEnvironment();
    if (!timings) {
      log::Error("Invalid environment variable", {{"error", timings.error()}});
      return 1;
    }
    auto resolver = config::EnvironmentValue(*config::FindEnvironmentSetting("ZAVRIN_DNS_RESOLVER"));
    if (resolver.ok() && *resolver) o.dnsResolver = **resolver;
    return RunValidation(o, global, *timings);
  });
  return c;
}

}  // namespace zavrin::cmd
