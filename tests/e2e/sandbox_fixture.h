// Starts the zavrin-sandbox binary for end-to-end tests and talks to its management port.
// One Sandbox per test or suite; its methods are not meant to be called from several threads
// at once. Management helpers throw std::runtime_error on failure (GoogleTest reports it).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrin::e2e {

// The accounts of sandbox/seed.yaml.
struct SeedAccount {
  const char* email;
  const char* password;
  const char* totp_seed;  // empty: the account logs in without TOTP
};
inline constexpr SeedAccount kRequester{"requester@example.test", "requester-password", "JBSWY3DPEHPK3PXP"};
inline constexpr SeedAccount kPlainRequester{"plain-requester@example.test", "plain-requester-password", ""};
inline constexpr SeedAccount kValidator{"validator@example.test", "validator-password", "KRSXG5CTMVRXEZLU"};
inline constexpr SeedAccount kAdmin{"admin@example.test", "admin-password", "MFRGGZDFMZTWQ2LK"};
// Organisation ids of sandbox/seed.yaml: "Example" (example.test, www.example.test,
// mail.example.test) and "Second Example Ltd" (second.test).
inline constexpr const char* kExampleOrgId = "42";
inline constexpr const char* kSecondOrgId = "43";

struct SandboxOptions {
  std::string seed_file;  // empty: the shipped sandbox/seed.yaml
  std::string seed_yaml;  // not empty: this text is the seed (written to a temporary file)
};

class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Starts the binary on free ports and waits at most 10 s for its "ready" line. Returns an
  // error text, empty on success.
  [[nodiscard]] std::string Start(const SandboxOptions& options = {});
  // SIGTERM, then at most 5 s for the exit, then SIGKILL. Safe to call when not running.
  void Stop();
  bool running() const { return pid_ > 0; }

  const std::string& base_url() const { return base_url_; }  // https://127.0.0.1:PORT
  const std::string& mgmt_url() const { return mgmt_url_; }  // http://127.0.0.1:PORT
  const std::string& root_ca() const { return root_ca_; }    // PEM file of the sandbox root
  // Environment entries that point a zavrin process at this sandbox.
  std::vector<std::string> ClientEnv() const;

  // Adds fault rules and switches (the fault document of sandbox/README.md).
  void SetFault(const nlohmann::json& doc);
  void ClearFaults();
  // Every API request received so far (method, path, headers, body, fields, response).
  nlohmann::json History();
  void ClearHistory();
  // Transactions, reviews (with approved flags) and validation requests.
  nlohmann::json State();
  // Replaces accounts and organisations (YAML or JSON text) and forgets all transactions.
  void Seed(const std::string& yaml);
  // Back to the last loaded seed; faults, history and sessions cleared.
  void Reset();
  // Merges validation settings (maildir, resolver, mail and confirmation behaviour).
  void SetValidation(const nlohmann::json& settings);

  // The value of the first header of that name (without regard to case) in a history entry.
  static std::optional<std::string> Header(const nlohmann::json& entry, std::string_view name);
  // The current RFC 6238 code of a base32 seed (as the client computes it).
  static std::string Totp(const std::string& seed);

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string temp_dir_;
  std::string base_url_, mgmt_url_, root_ca_;
};

}  // namespace zavrin::e2e
