/*
 * Runs a BIND name server for tests as a child process, through a helper script that first sets up
 * a fresh temporary directory and then runs the server from it. Start() makes up to three
 * attempts, and an attempt succeeds once the log reports the server running and the keys have been
 * read. Failures come back as text, with an empty string meaning success. Stop() ends the child
 * and deletes the directory, both between attempts and on destruction. Dig() and key() rely on the
 * port and keys left by a successful Start().
 */
#include "support/bind.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/net.h"

namespace zavrin::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kScript = ZAVRIN_SOURCE_DIR "/scripts/servers/bind";

// Blocks until the script ends and returns its exit status. A failed fork or wait, or death by
// signal, gives -1, which no real exit status (0 to 255) can equal; a failed exec shows up as 127.
int runScript(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kScript.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kScript.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

BindServer::~BindServer() { Stop(); }

std::string BindServer::Start(const std::vector<std::string>& zones) {
  // A second start would overwrite pid_ and dir_, leaving the first server impossible to stop.
  if (pid_ > 0) return "named already running";
  std::string error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = tryStart(zones);
    if (error.empty()) return "";
    // Clears the failed attempt's process and directory, so the next one begins clean and nothing
    // is left after the third.
    Stop();
  }
  return error;
}

std::string BindServer::tryStart(const std::vector<std::string>& zones) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavrin-bind-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
  // Set only once mkdtemp has filled in the name, so Stop() never tries to remove a directory that
  // was not created.
  dir_ = tmpl;
  port_ = ServerPort();
  if (port_ == 0) return "no free port";
  std::vector<std::string> args{"setup", dir_, std::to_string(port_)};
  args.insert(args.end(), zones.begin(), zones.end());
  if (runScript(args) != 0) return "scripts/servers/bind setup failed";

  const std::string log = dir_ + "/named.log";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid_ == 0) {
    // The server must not outlive the test process, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever arrive; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(1);
    std::FILE* out = std::freopen(log.c_str(), "w", stderr);
    if (out == nullptr) ::_exit(1);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execl(kScript.c_str(), kScript.c_str(), "run", dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (readFile(log).find(" running\n") != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so forgetting the pid keeps Stop() from signalling
      // an unrelated process that reuses it.
      pid_ = -1;
      return "named exited:\n" + readFile(log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop ends on success or on timeout, so the log is read afresh to tell which.
  const std::string started = readFile(log);
  if (started.find(" running\n") == std::string::npos) return "named did not start within 15 s:\n" + started;
  // named runs on when a port it was told to use is taken; another try takes another port.
  if (started.find("address in use") != std::string::npos) return "the port was taken:\n" + started;

  keys_.clear();
  std::istringstream lines(readFile(dir_ + "/keys"));
  BindKey k;
  while (lines >> k.algorithm >> k.name >> k.secret) keys_.push_back(k);
  if (keys_.size() != 6) return "scripts/servers/bind wrote " + std::to_string(keys_.size()) + " keys, not 6";
  return "";
}

void BindServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child is still running; its pid or an error ends the loop. After five seconds
    // SIGKILL forces the exit.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

// The reference points into keys_, so it is invalid after a later successful Start() refills the
// list.
const BindKey& BindServer::key(const std::string& algorithm) const {
  for (const BindKey& k : keys_) {
    if (k.algorithm == algorithm) return k;
  }
  throw std::runtime_error("no key for " + algorithm);
}

// Error text from dig is part of the result because stderr is merged in. Several answers stay
// separated by newlines, and only trailing ones are cut.
std::string BindServer::Dig(const std::string& name, const std::string& type) const {
  const std::string command = "dig +short +time=2 +tries=1 -p " + std::to_string(port_) +
                              " @127.0.0.1 '" + name + "' " + type + " 2>&1";
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zavrin::testsupport
