#include "cmd/login_failure.h"

#include <vector>

#include "client/client.h"
#include "log/log.h"

namespace zavrin::cmd {

void LogLoginFailure(std::string_view message, const Error& error, const std::string& user,
                     bool withTotp) {
  std::vector<log::Attr> attrs{{"error", error}};
  const auto* refused = error.Find<client::UnexpectedResponseCodeError>();
  if (refused != nullptr && (refused->Code == 401 || refused->Code == 403)) {
    // The CA answers a wrong password and a wrong one-time code alike; a code is wrong also
    // when this machine's clock is off by more than the code's 30-second step.
    attrs.push_back({"user", user});
    attrs.push_back({"check", withTotp ? "the password, the TOTP seed and this machine's clock"
                                       : "the password"});
  }
  log::Log(log::Level::kError, message, attrs);
}

}  // namespace zavrin::cmd
