// Termination signals are taken by one watcher thread with sigwait, never by a handler: the
// watcher runs ordinary code, so it may lock, read the registry of staged files and unlink
// them before it ends the process. Every other thread keeps SIGINT and SIGTERM blocked (the
// mask is set before any thread starts and threads inherit it), so a signal sent to the
// process always reaches the watcher.
#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zavrin::cmd {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable stopped;
  std::map<std::uint64_t, std::string> staged;  // guard id -> path
  std::uint64_t nextID = 1;
  int scopes = 0;
  int stopSignal = 0;  // nonzero once a stop was requested
};

// Never destroyed: the watcher may take a signal while static objects are torn down at exit.
State& state() {
  static State* s = new State;
  return *s;
}

// SIGINT and SIGTERM, less any the parent left ignored: a shell starts background jobs with
// SIGINT ignored so that ^C at the terminal spares them, and that choice must hold across exec.
// (A blocked signal is queued even when ignored, so sigwait would take it.)
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// Called with the lock held, so that no guard is added or released while the files go.
[[noreturn]] void endProcess(State& s, int sig) {
  for (const auto& [id, path] : s.staged) ::unlink(path.c_str());
  ::_exit(128 + sig);
}

void watch(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.scopes == 0 || s.stopSignal != 0) endProcess(s, sig);
    s.stopSignal = sig;
    s.stopped.notify_all();
  }
}

}  // namespace

void PrepareProcess() {
  // A core file or a ptrace attach by another process of the same user would show the API
  // key and the passwords held in memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, whose default action ends the process with
  // the staged file left behind; ignored, the write fails with EFBIG like a full disk.
  ::signal(SIGXFSZ, SIG_IGN);

  const sigset_t set = terminationSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  try {
    std::thread(watch, set).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

StagedFileGuard::StagedFileGuard(std::string path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  id_ = s.nextID++;
  s.staged.emplace(id_, std::move(path));
}

StagedFileGuard::~StagedFileGuard() { Release(); }

void StagedFileGuard::Release() {
  if (id_ == 0) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.staged.erase(id_);
  id_ = 0;
}

StopScope::StopScope() {
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.scopes;
}

StopScope::~StopScope() {
  State& s = state();
  std::lock_guard lock(s.mu);
  --s.scopes;
}

bool StopRequested() { return StopSignal() != 0; }

int StopSignal() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.stopSignal;
}

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  State& s = state();
  std::unique_lock lock(s.mu);
  return s.stopped.wait_for(lock, d, [&] { return s.stopSignal != 0; });
}

}  // namespace zavrin::cmd
