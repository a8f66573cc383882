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

}  // namespace

Result<std::unique_ptr<cli::Command>> NewGenCertCommand() {
  auto c = std::make_unique<cli::Command>("gen-cert");
  c->AddList("domains", '\0', "Domains to request certificate for");
  c->AddText("csr", '\0', "", "CSR to request certificate with");
  c->AddBool("stdin", '\0', false, "Read CSR from stdin");
  c->AddText("transaction-type", 't', "DV", "Transaction type to request certificate with")
      .SetCompletionValues({"DV", "OV"});
  c->AddBool("quick", '\0', false, "Quick mode - skip high-risk transaction checks");
  c->AddText("requester-email", '\0', "", "Email of requester");
  c->AddText("requester-password", '\0', "", "Password of requester").SetSecret();
  c->AddText("requester-totp-seed", '\0', "", "TOTP seed of requester").SetSecret();
  c->AddText("validator-email", '\0', "", "Email of validator");
  c->AddText("validator-password", '\0', "", "Password of validator").SetSecret();
  c->AddText("validator-totp-seed", '\0', "", "TOTP seed of validator").SetSecret();
  c->AddText("config", '\0', "", "config file (default is cert-generator.yaml)").SetCompletesFiles();
  c->AddText("output-path", '\0', "",
             "Write the PEM bundle to this file instead of standard output, replacing it only once complete")
      .SetCompletesFiles();
  c->AddInt("renew-days", '\0', 0,
            "With --output-path: renew only when the file's certificate lacks a domain or expires within N days");
  c->AddText("deploy-hook", '\0', "",
             "With --output-path: shell command run after a new certificate is written (ZAVRIN_CERT_PATH names it)");

  for (const char* name : {"requester-email", "requester-password", "validator-email", "validator-password",
                           "validator-totp-seed"}) {
    if (auto r = c->MarkRequired(name); !r) return r.error();
  }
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
    return LoadConfiguration(self, *state->view, kGenCertFlagKeys, GenCertFields(state->config),
                             {std::begin(kGenCertCommandLineOnly), std::end(kGenCertCommandLineOnly)});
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
