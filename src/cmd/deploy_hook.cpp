#include "cmd/deploy_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "log/log.h"

extern char** environ;

namespace zavrin::cmd {
namespace {

constexpr std::string_view kCertPathVariable = "ZAVRIN_CERT_PATH";

// A variable of ours that holds a secret, or names the file of one (ZAVRIN_API_KEY_FILE): the
// hook is the user's command, and it has no use for the logins of the run.
bool secretVariable(std::string_view name) {
  if (name.rfind("ZAVRIN_", 0) != 0) return false;
  for (std::string_view part : {"PASSWORD", "TOTP_SEED", "API_KEY"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// How a waited-for child ended, unless it ended well.
std::optional<std::string> failure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("signal ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

Error hookFailed(std::string status) {
  return Error("deploy hook: " + status).WithDetail(HookStatus{std::move(status)});
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false, actionsReady = false;
  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::vector<std::string> DeployHookEnvironment(const char* const* parent, const std::string& certPath) {
  std::vector<std::string> out;
  for (const char* const* e = parent; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == kCertPathVariable || secretVariable(name)) continue;
    out.emplace_back(entry);
  }
  out.push_back(std::string(kCertPathVariable) + "=" + certPath);
  return out;
}

Result<void> RunDeployHook(const std::string& command, const std::string& certPath,
                           std::chrono::milliseconds timeout) {
  SpawnSetup setup;
  auto setupError = [](int rc) { return Error(std::string("start /bin/sh: ") + std::strerror(rc)); };
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return setupError(rc);
  setup.attrReady = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return setupError(rc);
  setup.actionsReady = true;

  // The process may block SIGINT and SIGTERM (its own handling) and ignore SIGPIPE and SIGXFSZ
  // (write errors instead of an end); a child inherits both, so the hook gets them back as a
  // shell run by the user would have them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Our standard input may be the CSR the run read; the hook reads nothing of it.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc != 0) return setupError(rc);

  const std::vector<std::string> env = DeployHookEnvironment(environ, certPath);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string sh = "sh", dashC = "-c", cmd = command;
  char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};

  pid_t pid = -1;
  rc = posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, envp.data());
  if (rc != 0) return setupError(rc);

  // Polled, so that the wait has an end whatever the hook does; a pause of a few milliseconds
  // is nothing beside a hook's own run.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (auto failed = failure(status)) return hookFailed(*failed);
      return Ok{};
    }
    if (done < 0 && errno != EINTR) return Error(std::string("wait for the deploy hook: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return hookFailed("no end within " + log::Value(timeout).text() + "; killed");
}

}  // namespace zavrin::cmd
