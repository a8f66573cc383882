#include "cmd/signals.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zavrin::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case runs in a forked child (a death test), since PrepareProcess changes the whole
// process and a signal ends it. Signals go to the process (kill), as a shell's or a
// supervisor's do, so that the watcher thread and not the blocked main thread takes them.

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavrin-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "partial";
    return path;
  }

  fs::path dir_;
};

// Waits for a signal that ends the process; reaching the end is a failure of its own.
[[noreturn]] void awaitEnd() {
  std::this_thread::sleep_for(5s);
  std::_Exit(99);
}

TEST_F(SignalsTest, TerminationSignalRemovesStagedFilesAndExits128PlusSignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string staged = file("staged.tmp");
    const std::string released = file("released.tmp");
    EXPECT_EXIT(
        {
          PrepareProcess();
          StagedFileGuard keep(staged);
          StagedFileGuard done(released);
          done.Release();
          ::kill(::getpid(), sig);
          awaitEnd();
        },
        ::testing::ExitedWithCode(128 + sig), "");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(released));
  }
}

TEST_F(SignalsTest, FirstSignalInStopScopeRequestsStopSecondEnds) {
  const std::string staged = file("staged.tmp");
  EXPECT_EXIT(
      {
        PrepareProcess();
        StagedFileGuard keep(staged);
        StopScope scope;
        if (StopRequested()) std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        const auto start = std::chrono::steady_clock::now();
        if (!SleepUnlessStopped(10s) || std::chrono::steady_clock::now() - start > 5s) std::_Exit(3);
        if (!StopRequested() || StopSignal() != SIGINT) std::_Exit(4);
        if (!fs::exists(staged)) std::_Exit(5);  // the stop leaves the winding down to the code
        ::kill(::getpid(), SIGTERM);
        awaitEnd();
      },
      ::testing::ExitedWithCode(143), "");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(SignalsTest, SignalAfterLastStopScopeEndsAtOnce) {
  EXPECT_EXIT(
      {
        PrepareProcess();
        { StopScope scope; }
        ::kill(::getpid(), SIGTERM);
        awaitEnd();
      },
      ::testing::ExitedWithCode(143), "");
}

TEST_F(SignalsTest, SignalIgnoredByTheParentStaysIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_IGN);
        PrepareProcess();
        ::kill(::getpid(), SIGINT);
        if (SleepUnlessStopped(300ms)) std::_Exit(2);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// Exits 0 when PrepareProcess left the process hardened, else with the number of the check.
[[noreturn]] void checkHardening(const std::string& path) {
  PrepareProcess();
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) std::_Exit(2);
  rlimit lim{};
  if (::getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0) std::_Exit(3);
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != lim.rlim_max) std::_Exit(4);
  const rlimit small{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(5);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  static char block[8192];
  if (::write(fd, block, sizeof block) != 4096) std::_Exit(6);
  if (::write(fd, block, sizeof block) != -1 || errno != EFBIG) std::_Exit(7);
  std::_Exit(0);
}

TEST_F(SignalsTest, PrepareProcessHardensAndTurnsFileSizeLimitIntoEFBIG) {
  EXPECT_EXIT(checkHardening((dir_ / "big").string()), ::testing::ExitedWithCode(0), "");
}

TEST(SleepUnlessStopped, SleepsTheWholeTimeWithoutAStop) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepUnlessStopped(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(StopRequested());
  EXPECT_EQ(StopSignal(), 0);
}

}  // namespace
}  // namespace zavrin::cmd
