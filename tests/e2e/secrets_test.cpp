// End-to-end tests of how the real binary keeps its secrets out of sight: the values of secret
// options gone from /proc/<pid>/cmdline while the run waits on the sandbox, every secret read
// from ZAVRIN_<KEY>_FILE files, and the refusals of unusable secret files and of a
// ZAVRIN_BASE_URL that would carry credentials in clear text over a network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sandbox_run.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The shipped seed with passwords that no option name contains ("requester-password" is both
// the seed's password and an option name, which would hide a leak in the command line).
constexpr const char* kRequesterPassword = "Rq-pass-7c1e93d0";
constexpr const char* kValidatorPassword = "Vd-pass-52af0be4";
constexpr const char* kAdminPassword = "Ad-pass-e806c3a9";
constexpr const char* kAPIKey = "sandbox-api-key-one-org-0123456789";  // organisation 42 only
constexpr const char* kNoFile = "INFO No configuration file found";
constexpr const char* kMatch = "/api/ServerCertificate/CheckMachingOrganization";
constexpr const char* kEnterprises = "/cm/v1/admin/enterprises";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SuiteSeed() {
  std::string seed = ReadFile(ZAVRIN_SANDBOX_SEED_FILE);
  for (auto [from, to] : {std::pair{"password: requester-password", kRequesterPassword},
                          std::pair{"password: validator-password", kValidatorPassword},
                          std::pair{"password: admin-password", kAdminPassword}}) {
    const size_t at = seed.find(from);
    if (at != std::string::npos)
      seed.replace(at, std::string(from).size(), std::string("password: ") + to);
  }
  return seed;
}

class SecretsTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() {
    SandboxOptions o;
    o.seed_yaml = SuiteSeed();
    StartSandbox(o);
  }
  static void TearDownTestSuite() { StopSandbox(); }

  struct Watched {
    RunResult run;
    std::string cmdline;  // /proc/<pid>/cmdline while the run waited, NUL bytes as they stand
  };

  // Runs the binary with `args`, holds the sandbox's answer to the first request for
  // `waitPath` for 1.5 s, and reads the process's command line while it waits for it.
  // (Standard input is written only after that: the run must not wait on it.)
  Watched RunWatched(const std::vector<std::string>& args, const std::string& waitPath) {
    sandbox_->SetFault(Rule(waitPath, {{"delay_ms", 1500}, {"times", 1}}));
    Watched w;
    RunOptions o;
    o.env = env_;
    o.cwd = cwd_.path();
    o.onStarted = [&](pid_t pid) {
      // The sandbox records a request before it delays it: from then on the run is waiting.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        for (const json& e : sandbox_->History()) {
          if (e["path"] == waitPath) {
            w.cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    std::vector<std::string> argv = {ZAVRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    w.run = e2e::Run(argv, o);
    EXPECT_EQ(w.run.error, "");
    EXPECT_FALSE(w.run.timedOut);
    return w;
  }

  // Checks that the command line was read from the running zavrin, shows every option name of
  // `names`, and holds none of `secrets`, nor do the run's outputs.
  static void ExpectHidden(const Watched& w, const std::vector<std::string>& names,
                           const std::vector<std::string>& secrets) {
    ASSERT_THAT(w.cmdline, HasSubstr(ZAVRIN_BINARY)) << "the run was not seen waiting";
    for (const std::string& name : names) EXPECT_THAT(w.cmdline, HasSubstr(name));
    for (const std::string& secret : secrets) {
      EXPECT_EQ(w.cmdline.find(secret), std::string::npos) << secret;
      EXPECT_EQ(w.run.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(w.run.out.find(secret), std::string::npos) << secret;
    }
  }

  // Runs the binary with `args` and `stdinText` on its standard input.
  RunResult WithStdin(const std::vector<std::string>& args, const std::string& stdinText) {
    RunOptions o;
    o.env = env_;
    o.cwd = cwd_.path();
    o.stdinText = stdinText;
    std::vector<std::string> argv = {ZAVRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = e2e::Run(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // A file holding `content` with the mode `mode`.
  std::string SecretFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = home_.Write(name, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A zones file the DNS provider accepts; no test here gets as far as an update.
  std::string ZonesFile() {
    return home_.Write(
        "zones.yaml",
        "zones:\n  - domain: example.test\n    nameserver: 127.0.0.1:1\n"
        "    tsig_key_name: zavrin-key.\n    tsig_secret: c2VjcmV0LXNlY3JldC1zZWNyZXQ=\n"
        "    tsig_secret_alg: hmac-sha256.\n");
  }

  // validation as far as "No domains to validate": one login, no trigger, no mailbox.
  std::vector<std::string> ValidationArgs(std::vector<std::string> secrets) {
    std::vector<std::string> a = {
        "validation", "--imap-host", "127.0.0.1",     "--imap-username",    "codes",
        "-u",         kAdmin.email,  "--email",       "codes@example.test", "--dns",
        ZonesFile(),  "--domains",   "not-owned.test"};
    a.insert(a.end(), secrets.begin(), secrets.end());
    return a;
  }
};

TEST_F(SecretsTest, GenCertSecretOptionsLeaveTheProcessList) {
  const std::string csr = testsupport::MakeCSRPem("example.test", {"example.test"});
  Watched w =
      RunWatched({"gen-cert", "--csr", csr, "--requester-email", kRequester.email,
                  "--requester-password", kRequesterPassword,
                  std::string("--requester-totp-seed=") + kRequester.totp_seed, "--validator-email",
                  kValidator.email, std::string("--validator-password=") + kValidatorPassword,
                  "--validator-totp-seed", kValidator.totp_seed},
                 kMatch);
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  EXPECT_THAT(w.run.out, HasSubstr("-----BEGIN CERTIFICATE-----"));
  ExpectHidden(
      w,
      {"--requester-password", "--requester-totp-seed=", "--validator-password=",
       "--validator-totp-seed", kRequester.email, kValidator.email},
      {kRequesterPassword, kRequester.totp_seed, kValidatorPassword, kValidator.totp_seed});
}

TEST_F(SecretsTest, ValidationShorthandSecretsLeaveTheProcessList) {
  Watched w = RunWatched(ValidationArgs({"-p", kAdminPassword, std::string("-t") + kAdmin.totp_seed,
                                         "--imap-password=Imap-pass-0d3b7f11"}),
                         "/");
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  EXPECT_EQ(LogLines(w.run.err).back(), "INFO No domains to validate");
  ExpectHidden(w, {"-p", "-t", "--imap-password="},
               {kAdminPassword, kAdmin.totp_seed, "Imap-pass-0d3b7f11"});
}

TEST_F(SecretsTest, SmimeAPIKeyAndPickupPasswordLeaveTheProcessList) {
  Watched w = RunWatched({"--api-key", kAPIKey, "gen-cert", "smime", "--email", "a@example.test",
                          "--pickup-password=Pickup-pass-91c4", "--output-type", "zip",
                          "--output-path", cwd_.path() + "/out.zip"},
                         kEnterprises);
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  ExpectHidden(w, {"--api-key", "--pickup-password="}, {kAPIKey, "Pickup-pass-91c4"});
}

// Every secret of gen-cert from a _FILE variable (one trailing line feed removed), the
// addresses from the environment: the required-option check is satisfied and the run succeeds.
TEST_F(SecretsTest, GenCertSecretsAllFromFiles) {
  env_["ZAVRIN_REQUESTER_EMAIL"] = kRequester.email;
  env_["ZAVRIN_VALIDATOR_EMAIL"] = kValidator.email;
  env_["ZAVRIN_REQUESTER_PASSWORD_FILE"] = SecretFile("rp", std::string(kRequesterPassword) + "\n");
  env_["ZAVRIN_REQUESTER_TOTP_SEED_FILE"] = SecretFile("rt", kRequester.totp_seed);
  env_["ZAVRIN_VALIDATOR_PASSWORD_FILE"] = SecretFile("vp", std::string(kValidatorPassword) + "\n");
  env_["ZAVRIN_VALIDATOR_TOTP_SEED_FILE"] =
      SecretFile("vt", std::string(kValidator.totp_seed) + "\n");
  RunResult r =
      WithStdin({"gen-cert", "--stdin"}, testsupport::MakeCSRPem("example.test", {"example.test"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(LogLines(r.err).front(), kNoFile);
  EXPECT_THAT(r.err, Not(HasSubstr(" WARN ")));
}

// validation reads its three secrets from _FILE variables, which satisfy its required options;
// org-ids reads the API key from ZAVRIN_API_KEY_FILE. The option still wins over the file.
TEST_F(SecretsTest, ValidationAndOrgIDsSecretsFromFiles) {
  env_["ZAVRIN_PASSWORD_FILE"] = SecretFile("p", std::string(kAdminPassword) + "\n");
  env_["ZAVRIN_TOTP_SEED_FILE"] = SecretFile("t", kAdmin.totp_seed);
  env_["ZAVRIN_IMAP_PASSWORD_FILE"] = SecretFile("i", "Imap-pass-0d3b7f11");
  RunResult r = Zavrin(ValidationArgs({}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LogLines(r.err).back(), "INFO No domains to validate");

  env_["ZAVRIN_API_KEY_FILE"] = SecretFile("k", std::string(kAPIKey) + "\n");
  r = Zavrin({"org-ids"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  r = Zavrin({"org-ids", "--api-key", "sandbox-api-key-0123456789abcdef"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n43\n");
}

// Each unusable secret file and each unsafe ZAVRIN_BASE_URL gets one line naming it, and nothing
// is sent; a secret file that others may read is named in one WARN line and used.
TEST_F(SecretsTest, RefusedSecretFilesAndBaseURLs) {
  const std::string missing = home_.path() + "/missing";
  const std::string dir = home_.path() + "/adir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string unreadable = SecretFile("unreadable", "Hidden-secret-1", 0000);
  const std::string empty = SecretFile("empty", "");
  const std::string open = SecretFile("open", "sandbox-api-key-one-org-0123456789\n", 0644);
  const std::vector<std::string> orgIDs = {"org-ids"};
  const std::vector<std::string> genCert = {"gen-cert",
                                            "--stdin",
                                            "--requester-email",
                                            "r@x",
                                            "--validator-email",
                                            "v@x",
                                            "--validator-password",
                                            "pw",
                                            "--validator-totp-seed",
                                            "s"};
  const std::string failed = "ERROR Failed to read secret file error=";
  const std::string refused = "ERROR Invalid ZAVRIN_BASE_URL error=";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int status = 1;
  };
  const std::vector<Case> cases = {
      {"missing file",
       {{"ZAVRIN_API_KEY_FILE", missing}},
       orgIDs,
       {kNoFile,
        failed + "\"ZAVRIN_API_KEY_FILE: open " + missing + ": No such file or directory\""}},
      {"directory",
       {{"ZAVRIN_API_KEY_FILE", dir}},
       orgIDs,
       {kNoFile, failed + "\"ZAVRIN_API_KEY_FILE: " + dir + " is not a regular file\""}},
      {"unreadable file",
       {{"ZAVRIN_REQUESTER_PASSWORD_FILE", unreadable}},
       genCert,
       {failed + "\"ZAVRIN_REQUESTER_PASSWORD_FILE: open " + unreadable + ": Permission denied\""}},
      {"empty file",
       {{"ZAVRIN_TOTP_SEED_FILE", empty}},
       ValidationArgs({"-p", "pw", "--imap-password", "ipw"}),
       {failed + "\"ZAVRIN_TOTP_SEED_FILE: " + empty + " is empty\""}},
      {"file others may read",
       {{"ZAVRIN_API_KEY_FILE", open}},
       orgIDs,
       {kNoFile,
        "WARN Secret file is readable by group or others variable=ZAVRIN_API_KEY_FILE path=" +
            open},
       0},
      {"http to a remote host",
       {{"ZAVRIN_BASE_URL", "http://ca.example"}},
       {"org-ids", "--api-key", kAPIKey},
       {kNoFile,
        refused + "\"ZAVRIN_BASE_URL \\\"http://ca.example\\\": plain http is accepted only for a "
                  "loopback host (localhost, 127.0.0.0/8, ::1); use https\""}},
      {"unknown scheme",
       {{"ZAVRIN_BASE_URL", "ftp://127.0.0.1"}},
       ValidationArgs({"-p", "pw", "-t", "s", "--imap-password", "ipw"}),
       {refused + "\"ZAVRIN_BASE_URL \\\"ftp://127.0.0.1\\\" has the unknown scheme \\\"ftp\\\"; "
                  "use https\""}},
      {"not a URL",
       {{"ZAVRIN_BASE_URL", "ca.example"}},
       {"gen-cert", "smime", "--api-key", kAPIKey},
       {kNoFile,
        refused + "\"ZAVRIN_BASE_URL \\\"ca.example\\\" is not a URL (Bad scheme); use https\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "unreadable file" && ::geteuid() == 0) {
      continue;  // root reads a file of mode 0000 all the same (CI runs as root)
    }
    sandbox_->ClearHistory();
    std::map<std::string, std::string> saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    RunResult r = WithStdin(c.args, "not read");
    env_ = saved;
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = LogLines(r.err);
    if (c.status == 0) lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_THAT(lines, ElementsAreArray(c.lines)) << r.err;
    EXPECT_EQ(r.err.find("Hidden-secret-1"), std::string::npos);
    if (c.status != 0) {
      EXPECT_THAT(Paths(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zavrin::e2e
