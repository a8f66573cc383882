#include "cmd/validation.h"

#include "cmd/commands.h"
#include "log/log.h"

namespace zavrin::cmd {

Result<std::unique_ptr<cli::Command>> NewValidationCommand() {
  auto c = std::make_unique<cli::Command>("validation");
  // imap-host is required, so its placeholder default never takes effect.
  c->AddText("imap-host", '\0', "imap.example.com", "IMAP server hostname");
  c->AddInt("imap-port", '\0', 993, "IMAP server port");
  c->AddText("imap-username", '\0', "", "IMAP server username");
  c->AddText("imap-password", '\0', "", "IMAP server password").SetSecret();
  c->AddText("username", 'u', "", "Zavrin username");
  c->AddText("password", 'p', "", "Zavrin password").SetSecret();
  c->AddText("totp-seed", 't', "", "Zavrin TOTP seed").SetSecret();
  c->AddList("domains", '\0', "Domains to validate");
  c->AddText("email", '\0', "", "Email to send validation code to");
  c->AddText("dns", '\0', "", "Path to dns config").SetCompletesFiles();
  c->AddInt("grace-delta", '\0', 1, "Grace period delta in seconds");
  c->AddInt("mail-timeout", '\0', 1800, "Maximum seconds to wait for the validation code emails (0 = no limit)");
  for (const char* name : {"imap-host", "imap-username", "imap-password", "username", "password", "totp-seed",
                           "email", "dns"}) {
    if (auto r = c->MarkRequired(name); !r) return r.error();
  }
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
    auto text = [&](const char* name) { return self.FindOption(name)->TextValue(); };
    ValidationOptions o;
    o.imapHost = text("imap-host");
    o.imapPort = static_cast<int>(self.FindOption("imap-port")->IntValue());
    o.imapUsername = text("imap-username");
    o.imapPassword = text("imap-password");
    o.username = text("username");
    o.password = text("password");
    o.totpSeed = text("totp-seed");
    o.domains = self.FindOption("domains")->ListValue();
    o.email = text("email");
    o.dns = text("dns");
    o.graceDelta = static_cast<int>(self.FindOption("grace-delta")->IntValue());
    const long long mailTimeout = self.FindOption("mail-timeout")->IntValue();
    if (mailTimeout < 0) {
      log::Error("invalid options", {{"error", Error("--mail-timeout must not be negative")}});
      return 1;
    }
    o.mailTimeout = static_cast<int>(mailTimeout);
    // validation takes its values from its options alone, the global ones included.
    GlobalOptions global;
    global.debug = self.FindOption("debug")->BoolValue();
    global.environment = text("environment");
    return RunValidation(o, global, ValidationTimingsFromEnvironment());
  });
  return c;
}

}  // namespace zavrin::cmd
