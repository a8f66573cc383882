// smime (below gen-cert): the S/MIME certificate command's configuration record, its
// flag-to-key table, its output options and its run handler.
#pragma once

#include <string>
#include <vector>

#include "cmd/global.h"
#include "config/config.h"

namespace zavrin::cmd {

struct GenCertSmimeConfig {
  std::string Csr;
  std::string CertType;
  std::string RequesterEmail;
  std::string RequesterPassword;
  std::string RequesterTOTPSeed;
  std::string Email;
  std::string FriendlyName;
  std::string GivenName;
  std::string SurName;
  std::string PickupPassword;
};

// The values of the options output-type and output-path, as given (not trimmed).
struct SmimeOutputOptions {
  std::string outputType;
  std::string outputPath;
};

inline constexpr config::FlagKey kSmimeFlagKeys[] = {
    {"csr", "csr"},
    {"cert-type", "cert_type"},
    {"requester-email", "requester_email"},
    {"requester-password", "requester_password"},
    {"requester-totp-seed", "requester_totp_seed"},
    {"email", "email"},
    {"friendly-name", "friendly_name"},
    {"given-name", "given_name"},
    {"sur-name", "sur_name"},
    {"pickup-password", "pickup_password"},
};

inline std::vector<config::Field> SmimeFields(GenCertSmimeConfig& c) {
  return {{"csr", &c.Csr},
          {"cert_type", &c.CertType},
          {"requester_email", &c.RequesterEmail},
          {"requester_password", &c.RequesterPassword},
          {"requester_totp_seed", &c.RequesterTOTPSeed},
          {"email", &c.Email},
          {"friendly_name", &c.FriendlyName},
          {"given_name", &c.GivenName},
          {"sur_name", &c.SurName},
          {"pickup_password", &c.PickupPassword}};
}

// The smime run handler; works on its own copy of the record. Returns the exit status.
int RunSmime(GenCertSmimeConfig config, const GlobalOptions& global, const SmimeOutputOptions& output);

}  // namespace zavrin::cmd
