// Process-wide set-up and termination signals: hardening at start, staged files removed on
// SIGINT and SIGTERM, and an orderly stop for the commands that can wind down. Thread-safe.
//
// A child process (a deploy hook, say) inherits this process's signal mask and ignored
// signals across exec: spawn it with an empty signal mask and SIGINT, SIGTERM and SIGXFSZ at
// their default dispositions (posix_spawnattr_setsigmask, posix_spawnattr_setsigdefault).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zavrin::cmd {

// Once, first thing in Execute, before any thread starts: the process is made non-dumpable
// (prctl PR_SET_DUMPABLE 0), RLIMIT_CORE set to 0, the soft RLIMIT_NOFILE raised to the hard
// limit, SIGXFSZ ignored (a write past a file-size limit then fails with EFBIG and takes the
// normal failure path), and SIGINT and SIGTERM blocked in every thread and taken by one
// watcher thread (sigwait). A signal that the parent left ignored stays ignored (a shell's
// background job keeps ignoring SIGINT). Should the watcher not start, the two signals keep
// their inherited action.
void PrepareProcess();

// While alive, a termination signal removes `path` (a staged temporary file) before the
// process ends. Release() once the file was renamed into place (or removed); the destructor
// releases too. Register only a file this process created, right after creating it.
class StagedFileGuard {
 public:
  explicit StagedFileGuard(std::string path);
  ~StagedFileGuard();
  StagedFileGuard(const StagedFileGuard&) = delete;
  StagedFileGuard& operator=(const StagedFileGuard&) = delete;

  void Release();

 private:
  std::uint64_t id_;  // 0 once released
};

// While a StopScope lives, the first SIGINT or SIGTERM does not end the process: StopRequested()
// turns true and every SleepUnlessStopped returns at once. A second signal ends the process at
// once. With no StopScope alive a signal ends the process at once. Ending: every registered
// staged file is removed, then _exit(128 + signal number) (130 for SIGINT, 143 for SIGTERM).
// Scopes may nest and live on any thread; a requested stop stays requested for the rest of the
// process, so the code that winds down can still read StopSignal() after its scope ended.
class StopScope {
 public:
  StopScope();
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};

// True once a signal requested a stop (see StopScope).
bool StopRequested();

// The signal that requested the stop, 0 when none.
int StopSignal();

// Sleeps for `d` or until a stop is requested, whichever comes first; true when stopped.
bool SleepUnlessStopped(std::chrono::milliseconds d);

}  // namespace zavrin::cmd
