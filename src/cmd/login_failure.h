// The ERROR line for a login the CA refused. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin::cmd {

// Logs ERROR `message` with `error`; when the CA refused the login itself (status 401 or 403),
// the line also names the account and what to check, for example
//   ERROR failed to create requester client error="unexpected response status code 401: "
//   user=alice@example.com check="the password, the TOTP seed and this machine's clock"
// (the TOTP seed only when one was given).
void LogLoginFailure(std::string_view message, const Error& error, const std::string& user,
                     bool withTotp);

}  // namespace zavrin::cmd
