/*
 * Runs real shell commands through RunDeployHook and calls the environment filter directly on a
 * literal array. A hook's output is shared with the test process and not returned, so commands
 * leave their findings in files of a directory made fresh for each test. Failed hooks are judged
 * by the HookStatus attached to the error. Tests that change the process's environment or signal
 * handling undo it before they assert on the results, because a failed ASSERT leaves the test body
 * at once.
 */
#include "cmd/deploy_hook.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zavrin::cmd {
namespace {

using ::testing::ElementsAre;

TEST(DeployHookEnvironment, SecretsStayBehindAndTheCertPathIsSet) {
  const char* parent[] = {"PATH=/usr/bin:/bin",
                          "ZAVRIN_REQUESTER_PASSWORD=pw",
                          "ZAVRIN_VALIDATOR_TOTP_SEED=seed",
                          "ZAVRIN_API_KEY=key",
                          "ZAVRIN_API_KEY_FILE=/run/key",
                          "ZAVRIN_IMAP_PASSWORD_FILE=/run/imap",
                          "ZAVRIN_CERT_PATH=/old",
                          "ZAVRIN_ENVIRONMENT=staging",
                          "MY_PASSWORD=kept: not ours",
                          nullptr};
  // ElementsAre fixes count and order: the old ZAVRIN_CERT_PATH is replaced, not doubled, and the
  // new one stands last. MY_PASSWORD stays because it lacks the ZAVRIN_ prefix.
  EXPECT_THAT(DeployHookEnvironment(parent, "/etc/ssl/bundle.pem"),
              ElementsAre("PATH=/usr/bin:/bin", "ZAVRIN_ENVIRONMENT=staging", "MY_PASSWORD=kept: not ours",
                          "ZAVRIN_CERT_PATH=/etc/ssl/bundle.pem"));
}

class DeployHookRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the final name over the X's in place.
    char dir[] = "/tmp/zavrin-hook-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Gives an empty string when the file is missing, so a hook that wrote nothing fails the
  // comparison.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(DeployHookRun, RunsWithTheCertPathAndNoSecret) {
  setenv("ZAVRIN_VALIDATOR_PASSWORD", "hunter2hunter2", 1);
  // The form ${NAME-unset} prints "unset" only for an absent variable; one passed on empty would
  // print nothing.
  auto r = RunDeployHook("printf '%s|%s|' \"$ZAVRIN_CERT_PATH\" \"${ZAVRIN_VALIDATOR_PASSWORD-unset}\" > '" +
                             dir_ + "/out'; cat >> '" + dir_ + "/out'",
                         "/srv/bundle.pem");
  unsetenv("ZAVRIN_VALIDATOR_PASSWORD");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Standard input is /dev/null: the hook reads nothing and does not wait.
  EXPECT_EQ(read("out"), "/srv/bundle.pem|unset|");
}

// However the process blocks or ignores signals, the hook starts with none blocked and the
// default handling of the four this tool changes.
TEST_F(DeployHookRun, SignalsAsAShellHasThem) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {}, oldPipe {}, oldFsz {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGXFSZ, &ignore, &oldFsz);

  // Grep reads its own status here: the signal mask and ignored signals pass from the shell
  // through fork and exec.
  auto r = RunDeployHook("grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + dir_ + "/status'", "/x");
  // Were SIGTERM still blocked, it would stay pending and the shell would end with status 0 after
  // the sleep.
  auto killed = RunDeployHook("kill -TERM $$; sleep 5", "/x");

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGXFSZ, &oldFsz, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The masks in hexadecimal, bit n-1 for signal n.
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(read("status").c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << read("status");
  EXPECT_EQ(blocked, 0u);
  // SIGPIPE is 13 on Linux, so its bit is 1 << 12. Other ignored signals may come from whatever
  // started the test and are not checked.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << sig;
  ASSERT_FALSE(killed.ok());
  ASSERT_NE(killed.error().Find<HookStatus>(), nullptr);
  EXPECT_EQ(killed.error().Find<HookStatus>()->text, "signal SIGTERM");
}

TEST_F(DeployHookRun, FailuresCarryHowTheHookEnded) {
  struct Case {
    const char* command;
    const char* status;
  };
  // An unknown command still counts as a hook that ran: the shell starts and itself reports 127.
  const Case cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal SIGKILL"},
      {"no-such-command-anywhere 2>/dev/null", "exit status 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunDeployHook(c.command, "/x");
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().Find<HookStatus>(), nullptr);
    EXPECT_EQ(r.error().Find<HookStatus>()->text, c.status);
  }
  // With exec, sleep takes over the shell's process, so killing that process leaves no sleep
  // behind.
  auto slow = RunDeployHook("exec sleep 30", "/x", std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.ok());
  ASSERT_NE(slow.error().Find<HookStatus>(), nullptr);
  EXPECT_EQ(slow.error().Find<HookStatus>()->text, "no end within 200ms; killed");
}

}  // namespace
}  // namespace zavrin::cmd
