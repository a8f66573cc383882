#include "cmd/smime.h"

#include "cmd/commands.h"

namespace zavrin::cmd {

std::unique_ptr<cli::Command> NewSmimeCommand() {
  auto c = std::make_unique<cli::Command>("smime");
  c->AddText("csr", '\0', "", "CSR to request certificate with");
  c->AddText("requester-email", '\0', "", "Email of requester");
  c->AddText("requester-password", '\0', "", "Password of requester").SetSecret();
  c->AddText("requester-totp-seed", '\0', "", "TOTP seed of requester").SetSecret();
  c->AddText("config", '\0', "", "config file (default is cert-generator.yaml)").SetCompletesFiles();
  c->AddText("cert-type", 't', "email_only", "Requested certificate cert type.")
      .SetCompletionValues({"email_only", "natural_legal_lcp"});
  c->AddText("email", '\0', "", "E-Mail Address for the desired certificate");
  c->AddText("friendly-name", '\0', "", "Name to identify the certificate");
  c->AddText("given-name", '\0', "", "Givenname of the certificate requestor");
  c->AddText("sur-name", '\0', "", "Surname of the certificate requestor");
  c->AddText("pickup-password", '\0', "",
             "Password for certificate pickup (if not provided, a random password will be generated)")
      .SetSecret();
  c->AddText("output-type", '\0', "pem", "Output type: pem (default), pkcs (.p12/.p7b), or zip")
      .SetCompletionValues({"pem", "pkcs", "zip"});
  c->AddText("output-path", '\0', "", "Output file path for pkcs and zip output types (default: ./smime.<ext>)")
      .SetCompletesFiles();

  struct State {
    GenCertSmimeConfig config;
    std::unique_ptr<cli::CommandOptions> view;
  };
  auto state = std::make_shared<State>();
  c->SetPreRun([state](cli::Command& self) {
    state->view = std::make_unique<cli::CommandOptions>(self);
    return LoadConfiguration(self, *state->view, kSmimeFlagKeys, SmimeFields(state->config));
  });
  c->SetRun([state](cli::Command& self) {
    auto global = ReadGlobals(self);
    if (!global) return 1;
    if (auto failed = CheckBaseURL()) return *failed;
    SmimeOutputOptions output{self.FindOption("output-type")->TextValue(),
                              self.FindOption("output-path")->TextValue()};
    return RunSmime(state->config, *global, output);
  });
  return c;
}

}  // namespace zavrin::cmd
