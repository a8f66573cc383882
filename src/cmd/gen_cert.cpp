#include "cmd/gen_cert.h"

#include "cmd/commands.h"
#include "log/log.h"

namespace zavrin::cmd {
namespace {

// The options of GenCertOutput; the renewal and the hook concern the file alone.
Result<GenCertOutput> readOutput(const cli::Command& self) {
  GenCertOutput o;
  o.outputPath = self.FindOption("output-path")->TextValue();
  o.deployHook = self.FindOption("deploy-hook")->TextValue();
  const cli::Option* renew = self.FindOption("renew-days");
  if (renew->changed()) {
    if (renew->IntValue() < 0) return Error("--renew-days must not be negative");
    o.renewDays = renew->IntValue();
  }
  if (o.outputPath.empty()) {
    if (o.renewDays) return Error("--renew-days needs --output-path: it looks at the certificate in that file");
    if (self.FindOption("deploy-hook")->changed()) {
      return Error("--deploy-hook needs --output-path: it runs once that file holds a new certificate");
    }
  }
  return o;
}

using Row = cli::OptionRow<GenCertConfig>;
using cli::OptionType;

// Every option of gen-cert; its configuration key and record member, where it has them.
constexpr Row kOptions[] = {
    {"domains", '\0', OptionType::kList, "", "Domains to request certificate for", "domains", &GenCertConfig::Domains},
    {"csr", '\0', OptionType::kText, "", "CSR to request certificate with", "csr", &GenCertConfig::Csr},
    {"stdin", '\0', OptionType::kBool, "", "Read CSR from stdin", "stdin", &GenCertConfig::Stdin},
    {"transaction-type", 't', OptionType::kText, "DV", "Transaction type to request certificate with",
     "transaction_type", &GenCertConfig::TransactionType, 0, "DV OV"},
    {"quick", '\0', OptionType::kBool, "", "Quick mode - skip high-risk transaction checks", "quick",
     &GenCertConfig::Quick},
    {"requester-email", '\0', OptionType::kText, "", "Email of requester", "requester_email",
     &GenCertConfig::RequesterEmail, cli::kRequired},
    {"requester-password", '\0', OptionType::kText, "", "Password of requester", "requester_password",
     &GenCertConfig::RequesterPassword, cli::kRequired | cli::kSecret},
    {"requester-totp-seed", '\0', OptionType::kText, "", "TOTP seed of requester", "requester_totp_seed",
     &GenCertConfig::RequesterTOTPSeed, cli::kSecret},
    {"validator-email", '\0', OptionType::kText, "", "Email of validator", "validator_email",
     &GenCertConfig::ValidatorEmail, cli::kRequired},
    {"validator-password", '\0', OptionType::kText, "", "Password of validator", "validator_password",
     &GenCertConfig::ValidatorPassword, cli::kRequired | cli::kSecret},
    {"validator-totp-seed", '\0', OptionType::kText, "", "TOTP seed of validator", "validator_totp_seed",
     &GenCertConfig::ValidatorTOTPSeed, cli::kRequired | cli::kSecret},
    {"config", '\0', OptionType::kText, "", kConfigHelp, "", {}, cli::kFiles},
    // Where the bundle goes and what follows concern this machine's file alone: gen-cert shares
    // its configuration file and variables with smime, whose output path must not redirect it.
    {"output-path", '\0', OptionType::kText, "",
     "Write the PEM bundle to this file instead of standard output, replacing it only once complete", "", {},
     cli::kFiles | cli::kCommandLineOnly},
    {"renew-days", '\0', OptionType::kInt, "",
     "With --output-path: renew only when the file's certificate lacks a domain or expires within N days", "", {},
     cli::kCommandLineOnly},
    {"deploy-hook", '\0', OptionType::kText, "",
     "With --output-path: shell command run after a new certificate is written (ZAVRIN_CERT_PATH names it)", "",
     {}, cli::kCommandLineOnly},
};

}  // namespace

Result<std::unique_ptr<cli::Command>> NewGenCertCommand() {
  auto c = std::make_unique<cli::Command>("gen-cert");
  if (auto r = cli::AddOptions<GenCertConfig>(*c, kOptions); !r) return r.error();
  if (auto r = c->MarkMutuallyExclusive({"csr", "stdin"}); !r) return r.error();
  if (auto r = c->MarkOneRequired({"csr", "stdin"}); !r) return r.error();

  // The record and the option view live as long as the command: the loader keeps the bindings.
  struct State {
    GenCertConfig config;
    std::unique_ptr<cli::CommandOptions> view;
  };
  auto state = std::make_shared<State>();
  c->SetPreRun([state](cli::Command& self) {
    state->view = std::make_unique<cli::CommandOptions>(self);
    return LoadConfiguration(self, *state->view, cli::RecordFields<GenCertConfig>(kOptions, state->config));
  });
  // The run reads the record, the global options environment and debug, and the options that
  // come from the command line alone.
  c->SetRun([state](cli::Command& self) {
    if (auto failed = CheckBaseURL()) return *failed;
    auto output = readOutput(self);
    if (!output) {
      log::Error("invalid options", {{"error", output.error()}});
      return 1;
    }
    return RunGenCert(state->config, ReadOptionGlobals(self), *output);
  });
  return c;
}

}  // namespace zavrin::cmd
