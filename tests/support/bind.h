// A throwaway BIND `named` for tests and benchmarks, set up and run by scripts/servers/bind in a
// temporary directory on a free 127.0.0.1 port (also on ::1). Not thread-safe; one per suite.
// The server dies with the thread that started it, however the test process ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zavrin::testsupport {

// One TSIG key the server accepts for updates to every zone it was started with.
struct BindKey {
  std::string algorithm;  // as written in a zones file: "hmac-md5.sig-alg.reg.int.", "hmac-sha1." ...
  std::string name;       // "md5-key.", "sha1-key." ...
  std::string secret;     // base64
};

class BindServer {
 public:
  BindServer() = default;
  ~BindServer();
  BindServer(const BindServer&) = delete;
  BindServer& operator=(const BindServer&) = delete;

  // Starts named serving `zones` (each accepting updates signed by any key) and locked.test
  // (accepting none), and waits at most 15 s until it runs. Returns an error text, empty on
  // success.
  [[nodiscard]] std::string Start(const std::vector<std::string>& zones = {"example.test"});
  // SIGTERM, at most 5 s for the exit, then SIGKILL; removes the directory. Safe when stopped.
  void Stop();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  // The keys in the order md5, sha1, sha224, sha256, sha384, sha512.
  const std::vector<BindKey>& keys() const { return keys_; }
  const BindKey& key(const std::string& algorithm) const;

  // The output of `dig +short` for `name` and `type` asked of this server ("" when none).
  std::string Dig(const std::string& name, const std::string& type) const;

 private:
  std::string tryStart(const std::vector<std::string>& zones);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::vector<BindKey> keys_;
};

}  // namespace zavrin::testsupport
