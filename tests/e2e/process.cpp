/*
 * Runs a child process over three pipes and collects what it prints. Run prepares the argument and
 * environment arrays, forks, closes the child's pipe ends in the parent, then uses one poll loop
 * to feed standard input and drain both outputs, so neither side can block the other. The loop
 * ends when both outputs are closed or the deadline passes, and only then is the child reaped. Fd
 * closes the pipe ends on each return path, and TempDir supplies scratch directories.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zavrin::e2e {

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Releasing the source before the old descriptor is closed means that a self-move keeps the
  // descriptor open.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 0, 1
// and 2 do not carry the flag.
bool makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  return true;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  Fd inR, inW, outR, outW, errR, errW;
  if (argv.empty() || !makePipe(inR, inW) || !makePipe(outR, outW) || !makePipe(errR, errW)) {
    result.error = "cannot set up the child";
    return result;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because growing the vector could move the
  // strings.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::dup2(inR.get(), 0);
    ::dup2(outW.get(), 1);
    ::dup2(errW.get(), 2);
    // Runs before execve, so a relative argv[0] is resolved against the new directory. Status 126
    // means that chdir failed, 127 that execve returned.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // While the parent held these write ends, its reads would not reach end of file and the loop
  // would run to the deadline.
  inR.reset();
  outW.reset();
  errW.reset();
  if (options.onStarted) options.onStarted(pid);

  // The clock starts after onStarted returns, so time spent in the callback is not charged to the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  size_t written = 0;
  if (options.stdinText.empty()) inW.reset();
  else ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  while (outR.get() >= 0 || errR.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (Fd* fd : {&outR, &errR}) {
      if (fd->get() >= 0) fds[n++] = {fd->get(), POLLIN, 0};
    }
    if (inW.get() >= 0) fds[n++] = {inW.get(), POLLOUT, 0};
    // After EINTR the revents fields are still zero from the setup above, so the pass below skips
    // them and the loop polls again.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inW.get()) {
        ssize_t w = ::write(inW.get(), options.stdinText.data() + written, options.stdinText.size() - written);
        // A write may be partial: if the pipe takes 65536 of 100000 bytes, the next write starts
        // at 65536 and offers the remaining 34464.
        if (w > 0) written += static_cast<size_t>(w);
        // With SIGPIPE ignored, a child that has stopped reading shows up as a failed write, which
        // ends the feeding but not the run.
        if (w < 0 && errno != EAGAIN) inW.reset();
        if (written == options.stdinText.size()) inW.reset();
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      Fd& src = fds[i].fd == outR.get() ? outR : errR;
      std::string& dst = &src == &outR ? result.out : result.err;
      if (r > 0) dst.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) src.reset();
    }
  }
  // A child that closed its outputs but still reads its input needs this end of file, or waitpid
  // could wait forever.
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL, as after a timeout, gives 128 + 9 = 137.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stdinText, const std::string& cwd) {
  RunOptions o;
  o.env = env;
  o.stdinText = stdinText;
  o.cwd = cwd;
  return Run(argv, o);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavrin-e2e-XXXXXX").string();
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is returned. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace zavrin::e2e
