/*
 * Runs the sandbox as a child process and drives it through its management URL. Start launches it,
 * reads the lines it prints until "ready", and keeps the URLs and the root certificate path
 * reported there; ClientEnv and the management methods depend on those values, so they are of use
 * only after Start has returned "". The management methods all go through call, which throws on
 * failure, while Start returns its error as text. Stop ends the process and removes the temporary
 * directory, and the destructor runs it too.
 */
#include "sandbox_fixture.h"

#include <fcntl.h>
#include <liboath/oath.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace zavrin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zavrin-e2e-sandbox-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

}  // namespace

Sandbox::~Sandbox() { Stop(); }

std::string Sandbox::Start(const SandboxOptions& options) {
  if (running()) return "sandbox already running";
  try {
    temp_dir_ = makeTempDir();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Inline YAML wins over a seed file, and a seed file wins over the built-in default.
  std::string seed = options.seed_file.empty() ? ZAVRIN_SANDBOX_SEED : options.seed_file;
  if (!options.seed_yaml.empty()) {
    seed = temp_dir_ + "/seed.yaml";
    std::ofstream(seed) << options.seed_yaml;
  }
  root_ca_ = temp_dir_ + "/root-ca.pem";
  std::vector<std::string> args = {ZAVRIN_SANDBOX_BIN, "--port", "0", "--mgmt-port", "0",
                                   "--seed", seed, "--root-out", root_ca_};

  // argv points into the strings of `args`, so `args` must not change from here to execv.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  pid_t parent = getpid();
  // On Linux the parent-death signal follows the thread that forks, so Start must run on a thread
  // that lives as long as the sandbox is needed.
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    // The sandbox must not outlive a test process that dies without stopping it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // Only async-signal-safe calls between fork and exec: the test process may have threads.
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this end still open in the parent, the death of the sandbox would not show as end of file
  // and the loop would wait the full 10 s.
  close(fds[1]);
  // Stored before the wait, so that Stop can clean up if the sandbox does not get ready.
  pid_ = pid;
  out_fd_ = fds[0];

  // Reads "key=value" lines up to "ready", 10 s at most.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string buffer;
  std::map<std::string, std::string> facts;
  bool ready = false;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char chunk[512];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the sandbox closed its output: it has died
    buffer.append(chunk, static_cast<size_t>(n));
    size_t eol;
    // A read can end in the middle of a line: "base_url=htt" stays in the buffer until a later
    // chunk brings the rest and the newline.
    while ((eol = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      if (line == "ready") {
        ready = true;
        break;
      }
      // Splits at the first '=', so a value may itself contain '='. Lines without one are ignored.
      size_t eq = line.find('=');
      if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // Indexing the map creates an empty entry for a key that was not printed, so a missing URL and
  // an empty one are refused alike.
  if (!ready || facts["base_url"].empty() || facts["mgmt_url"].empty()) {
    Stop();
    return "sandbox did not report ready within 10 s";
  }
  base_url_ = facts["base_url"];
  mgmt_url_ = facts["mgmt_url"];
  if (!facts["root_ca"].empty()) root_ca_ = facts["root_ca"];
  return "";
}

// Asks with SIGTERM, checks every 20 ms for up to 5 s, then uses SIGKILL and waits. Each part is
// guarded and resets its own field, so a second call, or one after a failed Start, does nothing
// more than is needed.
void Sandbox::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD, means there is no child left to wait for, so it
      // ends the wait as well.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // Held open while the sandbox runs: with no reader left, its later writes to standard output
  // would raise SIGPIPE.
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

// Entries in "NAME=value" form. SSL_CERT_FILE names the sandbox's root certificate, which clients
// need to accept its HTTPS certificate.
std::vector<std::string> Sandbox::ClientEnv() const {
  return {"ZAVRIN_BASE_URL=" + base_url_, "SSL_CERT_FILE=" + root_ca_};
}

// Any method other than GET or DELETE is sent as a POST, and `body` is used only then. Throws if
// the sandbox is not running, if the transport fails, or if the status is outside 200 to 299.
nlohmann::json Sandbox::call(const std::string& method, const std::string& path, const std::string& body) {
  if (!running()) throw std::runtime_error("sandbox is not running");
  httplib::Client cli(mgmt_url_);
  cli.set_read_timeout(10, 0);
  httplib::Result res = method == "GET"      ? cli.Get(path.c_str())
                        : method == "DELETE" ? cli.Delete(path.c_str())
                                             : cli.Post(path.c_str(), body, "application/json");
  if (!res) throw std::runtime_error("sandbox management " + method + " " + path + ": " + httplib::to_string(res.error()));
  if (res->status < 200 || res->status > 299)
    throw std::runtime_error("sandbox management " + method + " " + path + ": " + std::to_string(res->status) + " " + res->body);
  // Parsing throws on an empty or non-JSON body, so even calls whose result is dropped, such as
  // Reset, need a JSON answer.
  return nlohmann::json::parse(res->body);
}

void Sandbox::SetFault(const nlohmann::json& doc) { call("POST", "/faults", doc.dump()); }
void Sandbox::ClearFaults() { call("DELETE", "/faults", ""); }
nlohmann::json Sandbox::History() { return call("GET", "/history", ""); }
void Sandbox::ClearHistory() { call("DELETE", "/history", ""); }
nlohmann::json Sandbox::State() { return call("GET", "/state", ""); }
void Sandbox::Seed(const std::string& yaml) { call("POST", "/seed", yaml); }
void Sandbox::Reset() { call("POST", "/reset", ""); }
void Sandbox::SetValidation(const nlohmann::json& settings) { call("POST", "/validation", settings.dump()); }

std::optional<std::string> Sandbox::Header(const nlohmann::json& entry, std::string_view name) {
  // The entry is const, and indexing a const json object requires the key to exist, hence this
  // check first.
  if (!entry.contains("headers")) return std::nullopt;
  for (const auto& h : entry["headers"]) {
    const std::string& n = h["name"].get_ref<const std::string&>();
    if (EqualFold(n, name))
      return h["value"].get<std::string>();
  }
  return std::nullopt;
}

// Pads the seed with '=' to a multiple of 8, as base32 decoding expects: 26 characters get 6, and
// 32 get none. The code depends on the current time, so it should be used soon after it is made.
std::string Sandbox::Totp(const std::string& seed) {
  std::string s = seed;
  while (s.size() % 8 != 0) s += '=';
  char* secret = nullptr;
  size_t len = 0;
  if (oath_init() != OATH_OK || oath_base32_decode(s.data(), s.size(), &secret, &len) != OATH_OK)
    throw std::runtime_error("TOTP seed is not base32");
  // Six digits and the terminating NUL.
  char code[7] = {};
  int rc = oath_totp_generate(secret, len, time(nullptr), OATH_TOTP_DEFAULT_TIME_STEP_SIZE, 0, 6, code);
  // The decoder allocated the secret; freeing it before the result is checked keeps the throw
  // below from leaking it.
  std::free(secret);
  if (rc != OATH_OK) throw std::runtime_error("TOTP generation failed");
  return code;
}

}  // namespace zavrin::e2e
