// The deploy hook of gen-cert: a shell command the user gives, run once a new certificate file
// is in place (to reload a server, copy the file on). Runs on the calling thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace zavrin::cmd {

// How long a hook may run before it is killed: far above any reload, short of a cron day.
inline constexpr std::chrono::milliseconds kDeployHookTimeout = std::chrono::minutes(10);

// Attached to the error of a hook that ran and failed: how it ended, as "exit status 3",
// "signal: terminated" or "no end within 10m0s; killed".
struct HookStatus {
  std::string text;
};

// The environment of the hook: `parent` (NAME=value entries) less the variables that hold our
// secrets or name their files (ZAVRIN_ names holding PASSWORD, TOTP_SEED or API_KEY), with
// ZAVRIN_CERT_PATH set to `certPath`.
std::vector<std::string> DeployHookEnvironment(const char* const* parent, const std::string& certPath);

// Runs `command` with /bin/sh -c, standard input from /dev/null, standard output and error
// shared with this process, the environment of DeployHookEnvironment over this process's, an
// empty signal mask and the default handling of SIGINT, SIGTERM, SIGPIPE and SIGXFSZ (whatever
// this process blocks or ignores). Waits for it at most `timeout`, then kills it. Fails when it
// cannot be started ("start /bin/sh: reason"), or with a HookStatus detail when it ends with a
// status other than 0, by a signal, or not in time.
[[nodiscard]] Result<void> RunDeployHook(const std::string& command, const std::string& certPath,
                                         std::chrono::milliseconds timeout = kDeployHookTimeout);

}  // namespace zavrin::cmd
