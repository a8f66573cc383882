// Runs a program as a child process with controlled arguments, environment, working directory and
// standard input, and captures its standard output, standard error and exit status. For the
// end-to-end tests; safe to use from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zavrin::e2e {

struct RunResult {
  int status = -1;         // exit status, or 128 + signal number when killed by a signal
  bool timedOut = false;   // the wait ran out and the child was killed
  std::string out;         // standard output
  std::string err;         // standard error
  std::string error;       // a failure to start the child (empty on success)
};

struct RunOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string stdinText;                   // written to the child's standard input, then closed
  std::string cwd;                         // working directory ("" keeps the current one)
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Called with the child's pid right after the fork (the child may not have run its program
  // yet), on the caller's thread; the child's output is read only once it returns, so it should
  // return within seconds.
  std::function<void(pid_t)> onStarted;
};

// Runs argv[0] (a path) with argv; the wait is bounded by options.timeout.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options);

// Convenience form: Run(argv, {env, stdin, cwd}).
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stdinText, const std::string& cwd);

// A temporary directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `relative` (parent directories created); returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace zavrin::e2e
