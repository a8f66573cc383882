/*
 * Declares the smime command as a table of options and wires it to its handler. One table serves
 * twice: it registers the options, and it maps configuration keys to members of the record. The
 * pre-run fills that record through LoadConfiguration; the run handler then reads the global
 * options, checks the base URL and hands everything to RunSmime. Both steps share one state
 * object, so the pre-run must come first.
 */
#include "cmd/smime.h"

#include "cmd/commands.h"

namespace zavrin::cmd {

namespace {

using Row = cli::OptionRow<GenCertSmimeConfig>;
using cli::OptionType;

// Every option of smime; its configuration key and record member, where it has them. The output
// options are read by the run handler from the options themselves.
constexpr Row kOptions[] = {
    {"csr", '\0', OptionType::kText, "", "CSR to request certificate with", "csr", &GenCertSmimeConfig::Csr},
    {"requester-email", '\0', OptionType::kText, "", "Email of requester", "requester_email",
     &GenCertSmimeConfig::RequesterEmail},
    {"requester-password", '\0', OptionType::kText, "", "Password of requester", "requester_password",
     &GenCertSmimeConfig::RequesterPassword, cli::kSecret},
    {"requester-totp-seed", '\0', OptionType::kText, "", "TOTP seed of requester", "requester_totp_seed",
     &GenCertSmimeConfig::RequesterTOTPSeed, cli::kSecret},
    {"config", '\0', OptionType::kText, "", kConfigHelp, "", {}, cli::kFiles},
    {"cert-type", 't', OptionType::kText, "email_only", "Requested certificate cert type.", "cert_type",
     &GenCertSmimeConfig::CertType, 0, "email_only natural_legal_lcp"},
    {"email", '\0', OptionType::kText, "", "E-Mail Address for the desired certificate", "email",
     &GenCertSmimeConfig::Email},
    {"friendly-name", '\0', OptionType::kText, "", "Name to identify the certificate", "friendly_name",
     &GenCertSmimeConfig::FriendlyName},
    {"given-name", '\0', OptionType::kText, "", "Givenname of the certificate requestor", "given_name",
     &GenCertSmimeConfig::GivenName},
    {"sur-name", '\0', OptionType::kText, "", "Surname of the certificate requestor", "sur_name",
     &GenCertSmimeConfig::SurName},
    {"pickup-password", '\0', OptionType::kText, "",
     "Password for certificate pickup (if not provided, a random password will be generated)", "pickup_password",
     &GenCertSmimeConfig::PickupPassword, cli::kSecret},
    {"output-type", '\0', OptionType::kText, "pem", "Output type: pem (default), pkcs (.p12/.p7b), or zip", "", {},
     0, "pem pkcs zip"},
    {"output-path", '\0', OptionType::kText, "",
     "Output file path for pkcs and zip output types (default: ./smime.<ext>)", "", {}, cli::kFiles},
};

}  // namespace

std::unique_ptr<cli::Command> NewSmimeCommand() {
  auto c = std::make_unique<cli::Command>("smime");
  // smime marks no option required, so declaring its rows cannot fail.
  (void)cli::AddOptions<GenCertSmimeConfig>(*c, kOptions);

  // Holds what the pre-run leaves for the run handler. The view belongs here and not on the
  // pre-run's stack because the loader keeps its bindings to it after LoadConfiguration returns.
  struct State {
    GenCertSmimeConfig config;
    std::unique_ptr<cli::CommandOptions> view;
  };
  // Both closures below hold a reference, so the record lives as long as either of them does.
  auto state = std::make_shared<State>();
  c->SetPreRun([state](cli::Command& self) {
    state->view = std::make_unique<cli::CommandOptions>(self);
    // The fields point into state->config, so a requester_email found by the loader ends up in
    // RequesterEmail. A failed load yields 1 and the run handler is not reached; an empty result
    // lets the run go on.
    return LoadConfiguration(self, *state->view, cli::RecordFields<GenCertSmimeConfig>(kOptions, state->config));
  });
  c->SetRun([state](cli::Command& self) {
    auto global = ReadGlobals(self);
    // ReadGlobals has already logged the reason, so only the status is left to return.
    if (!global) return 1;
    if (auto failed = CheckBaseURL()) return *failed;
    SmimeOutputOptions output{self.FindOption("output-type")->TextValue(),
                              self.FindOption("output-path")->TextValue()};
    // RunSmime takes the record by value, so its changes do not reach the shared state.
    return RunSmime(state->config, *global, output);
  });
  return c;
}

}  // namespace zavrin::cmd
