#include "cmd/gen_cert.h"

#include "cmd/commands.h"

namespace zavrin::cmd {

Result<std::unique_ptr<cli::Command>> NewGenCertCommand() {
  auto c = std::make_unique<cli::Command>("gen-cert");
  c->AddList("domains", '\0', "Domains to request certificate for");
  c->AddText("csr", '\0', "", "CSR to request certificate with");
  c->AddBool("stdin", '\0', false, "Read CSR from stdin");
  c->AddText("transaction-type", 't', "DV", "Transaction type to request certificate with");
  c->AddBool("quick", '\0', false, "Quick mode - skip high-risk transaction checks");
  c->AddText("requester-email", '\0', "", "Email of requester");
  c->AddText("requester-password", '\0', "", "Password of requester").SetSecret();
  c->AddText("requester-totp-seed", '\0', "", "TOTP seed of requester").SetSecret();
  c->AddText("validator-email", '\0', "", "Email of validator");
  c->AddText("validator-password", '\0', "", "Password of validator").SetSecret();
  c->AddText("validator-totp-seed", '\0', "", "TOTP seed of validator").SetSecret();
  c->AddText("config", '\0', "", "config file (default is cert-generator.yaml)");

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
    return LoadConfiguration(self, *state->view, kGenCertFlagKeys, GenCertFields(state->config));
  });
  // The run reads the record and the global options environment and debug, nothing else.
  c->SetRun([state](cli::Command& self) {
    if (auto failed = CheckBaseURL()) return *failed;
    return RunGenCert(state->config, ReadOptionGlobals(self));
  });
  return c;
}

}  // namespace zavrin::cmd
