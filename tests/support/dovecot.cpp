#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/write_all.h"
#include "support/net.h"

namespace zavrin::testsupport {

namespace {

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Waits for `pid` for at most `limit`; true when it has ended (and is reaped).
bool reaped(int pid, std::chrono::milliseconds limit, int* statusOut = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid && statusOut != nullptr) *statusOut = status;
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::unique_ptr<Dovecot> Dovecot::Start(const DovecotOptions& options, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavrin-dovecot-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "mkdtemp failed";
    return nullptr;
  }
  std::unique_ptr<Dovecot> server(new Dovecot());
  server->options_ = options;
  server->dir_ = pattern;
  const std::string script = std::string(ZAVRIN_SOURCE_DIR) + "/scripts/servers/dovecot";

  // The free port may be taken by another process before Dovecot binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = ServerPort();
    const std::string port = std::to_string(server->port_);
    const std::string logPath = server->dir_ + "/script.log";
    const pid_t pid = fork();
    if (pid < 0) {
      *error = "fork failed";
      return nullptr;
    }
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray server when the test process dies
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      execl("/bin/bash", "bash", script.c_str(), server->dir_.c_str(), port.c_str(),
            options.user.c_str(), options.password.c_str(), options.subjectAltName.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    server->pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = -1;
        // 127: the script found a Dovecot binary missing (its message names it); another
        // port would not help.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          *error = "dovecot cannot start: " + readFile(logPath);
          return nullptr;
        }
        break;
      }
      // Another process may hold the port while the script is still making its certificates:
      // the port counts as ours only once Dovecot has logged its start, which it does after
      // every listener is bound (a port in use ends it with "Failed to start listeners").
      if (accepts(server->port_) &&
          readFile(server->dir_ + "/dovecot.log").find(" starting up") != std::string::npos)
        return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (server->pid_ > 0) {
      server->Stop();
      *error = "dovecot did not accept connections within 10 s: " + readFile(logPath) +
               readFile(server->dir_ + "/dovecot.log");
      return nullptr;
    }
    *error =
        "dovecot ended at start: " + readFile(logPath) + readFile(server->dir_ + "/dovecot.log");
  }
  return nullptr;
}

Dovecot::~Dovecot() {
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void Dovecot::Stop() {
  if (pid_ <= 0) return;
  // The server leads its own process group. SIGTERM lets the master stop its children; it is
  // sent again every 100 ms because a master still starting up may miss it, and SIGKILL to the
  // group after 5 seconds is the bounded fallback.
  for (int i = 0; i < 50; ++i) {
    kill(-pid_, SIGTERM);
    if (reaped(pid_, std::chrono::milliseconds(100))) {
      pid_ = -1;
      return;
    }
  }
  kill(-pid_, SIGKILL);
  reaped(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

bool Dovecot::Deliver(std::string_view raw) {
  // Through Dovecot's delivery agent: the running server sees the mail at once, where a file
  // renamed into the Maildir may wait for its next full scan (up to five seconds).
  const std::string script = std::string(ZAVRIN_SOURCE_DIR) + "/scripts/servers/dovecot-deliver";
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  if (pid == 0) {
    dup2(input[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl("/bin/bash", "bash", script.c_str(), dir_.c_str(), options_.user.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  const bool written = WriteAll(input[1], raw, "the delivery's standard input").ok();
  close(input[1]);
  int status = 0;
  if (!reaped(pid, std::chrono::seconds(10), &status)) {
    kill(pid, SIGKILL);
    reaped(pid, std::chrono::seconds(5), &status);
    return false;
  }
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Dovecot::SeenCount() const {
  int seen = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(maildir() + "/cur", ec)) {
    const std::string name = entry.path().filename().string();
    const size_t info = name.rfind(":2,");
    if (info != std::string::npos && name.find('S', info + 3) != std::string::npos) ++seen;
  }
  return seen;
}

}  // namespace zavrin::testsupport
