// End-to-end tests of gen-cert as an unattended job against zavrin-sandbox: the bundle written
// to a file that only a complete new bundle replaces, renewal only when due, the deploy hook,
// quiet runs, options that only the command line sets, and the environment names every
// command accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/sandbox_run.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kRequest = "/api/ServerCertificate/RequestServerCertificate";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class GenCertJobTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  void SetUp() override {
    SandboxRunTest::SetUp();
    csr_ = testsupport::MakeCSRPem("example.test", {"example.test"});
  }

  // `zavrin [global...] gen-cert --stdin <accounts> <args>` with the CSR on standard input.
  RunResult GenCert(std::vector<std::string> args, std::vector<std::string> global = {}) {
    std::vector<std::string> argv = global;
    argv.insert(argv.end(), {"gen-cert", "--stdin", "--requester-email", kRequester.email,
                             "--requester-password", kRequester.password, "--requester-totp-seed",
                             kRequester.totp_seed, "--validator-email", kValidator.email,
                             "--validator-password", kValidator.password, "--validator-totp-seed",
                             kValidator.totp_seed});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full = {zavrin_};
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions o;
    o.env = env_;
    o.stdinText = csr_;
    o.cwd = cwd_.path();
    RunResult r = e2e::Run(full, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  static size_t Requests() {
    std::vector<std::string> p = Paths();
    return static_cast<size_t>(std::count(p.begin(), p.end(), kRequest));
  }

  std::string Path(const std::string& name) const { return cwd_.path() + "/" + name; }

  std::string csr_;
};

// The job cron runs every day: only the first run asks the CA; the hook runs once; quiet runs
// write nothing at all.
TEST_F(GenCertJobTest, DailyJobRequestsOnceRunsItsHookOnceAndPrintsNothing) {
  const std::vector<std::string> job = {"--output-path", "bundle.pem", "--renew-days", "30",
                                        "--deploy-hook", "echo deployed >> hook.log"};
  for (int day = 0; day < 3; ++day) {
    SCOPED_TRACE(day);
    RunResult r = GenCert(job, {"--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(ReadFile(Path("hook.log")), "deployed\n");
  const std::string bundle = ReadFile(Path("bundle.pem"));
  auto certs = testsupport::ReadCertificates(bundle);
  ASSERT_EQ(certs.size(), 3u) << bundle;
  EXPECT_EQ(testsupport::DnsNamesOf(certs[0].get()), std::vector<std::string>{"example.test"});
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(Path("bundle.pem")), 0644 & ~mask);
  EXPECT_THAT(DirEntries(cwd_.path()), ElementsAre("bundle.pem", "hook.log"));

  // Without -q the kept certificate is named with its expiry, and that is the only line beside
  // the configuration search and the domain extraction.
  RunResult loud = GenCert(job);
  EXPECT_EQ(loud.status, 0) << loud.err;
  EXPECT_THAT(LogLines(loud.err),
              ElementsAre("INFO No configuration file found", "INFO --domains empty, reading from CSR",
                          testing::MatchesRegex("INFO Certificate not due for renewal "
                                                "path=bundle.pem notAfter=[0-9]{4}-.*")));
  EXPECT_EQ(Requests(), 1u);
}

// A new certificate is named by serial, expiry and domains; standard output stays the bundle.
TEST_F(GenCertJobTest, IssuedCertificateIsNamedInOneLine) {
  RunResult r = GenCert({"--domains", "example.test,www.example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto certs = testsupport::ReadCertificates(r.out);
  ASSERT_EQ(certs.size(), 3u);
  const std::string serial = testsupport::SerialHexOf(certs[0].get());
  std::vector<std::string> lines = LogLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::MatchesRegex("INFO Issued certificate serial=" + serial +
                                                  " notAfter=[0-9]{4}-[0-9-]+T[0-9:.]+(Z|[+-][0-9:]+) "
                                                  "domains=\"\\[example.test www.example.test\\]\""));
  EXPECT_EQ(sandbox_->State()["transactions"][0]["serial"], serial);
}

// A run that fails leaves the file as it was; a run that succeeds replaces it whole and keeps its
// mode; no staged file is left behind either way. Errors still show in a quiet run.
TEST_F(GenCertJobTest, OutputFileIsReplacedOnlyBySuccess) {
  WriteFile(Path("bundle.pem"), "the bundle in service\n");
  ::chmod(Path("bundle.pem").c_str(), 0640);
  const std::vector<std::string> write = {"--output-path", "bundle.pem", "--deploy-hook", "touch hooked"};

  sandbox_->SetFault(Rule("/api/Certificate/GetCertificate", {{"status", 500}, {"body", "down"}}));
  RunResult failed = GenCert(write, {"-q"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(LogLines(failed.err),
              ElementsAre(HasSubstr("ERROR failed to get certificate error=\"unexpected response status code 500")));
  EXPECT_EQ(ReadFile(Path("bundle.pem")), "the bundle in service\n");
  EXPECT_THAT(DirEntries(cwd_.path()), ElementsAre("bundle.pem"));

  sandbox_->ClearFaults();
  RunResult ok = GenCert(write, {"-q"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(testsupport::ReadCertificates(ReadFile(Path("bundle.pem"))).size(), 3u);
  EXPECT_EQ(ModeOf(Path("bundle.pem")), 0640u);
  EXPECT_THAT(DirEntries(cwd_.path()), ElementsAre("bundle.pem", "hooked"));

  // A file that cannot be written: the run fails and the hook does not run.
  RunResult noDir = GenCert({"--output-path", "missing/bundle.pem", "--deploy-hook", "touch hooked2"});
  EXPECT_EQ(noDir.status, 1);
  ASSERT_FALSE(LogLines(noDir.err).empty());
  EXPECT_THAT(LogLines(noDir.err).back(), HasSubstr("ERROR failed to write certificate error="));
  EXPECT_THAT(DirEntries(cwd_.path()), ElementsAre("bundle.pem", "hooked"));
}

// Due: a domain the certificate lacks, an expiry within the margin, a file without a certificate.
TEST_F(GenCertJobTest, RenewalIsDueUnlessTheCertificateServes) {
  const std::vector<std::string> job = {"--output-path", "bundle.pem", "--renew-days", "30", "-q"};
  ASSERT_EQ(GenCert(job).status, 0);
  ASSERT_EQ(Requests(), 1u);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t requests;  // after the run
  };
  const Case cases[] = {
      {"covered and not due", {}, 1},
      {"a domain more", {"--domains", "example.test,www.example.test"}, 2},
      {"the new certificate covers both", {"--domains", "www.example.test,example.test"}, 2},
      {"due within the margin", {"--renew-days", "400"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = job;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = GenCert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Requests(), c.requests);
  }
  WriteFile(Path("bundle.pem"), "not a certificate\n");
  EXPECT_EQ(GenCert(job).status, 0);
  EXPECT_EQ(Requests(), 4u);
}

TEST_F(GenCertJobTest, FailingHookFailsTheRunAndKeepsTheCertificate) {
  RunResult r = GenCert({"--output-path", "bundle.pem", "--deploy-hook",
                         "cp \"$ZAVRIN_CERT_PATH\" copy.pem; echo \"$ZAVRIN_CERT_PATH\" > path; exit 3"},
                        {"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err), ElementsAre("ERROR Deploy hook failed status=\"exit status 3\""));
  // The hook saw the complete file under its absolute name.
  EXPECT_EQ(ReadFile(Path("path")), Path("bundle.pem") + "\n");
  EXPECT_EQ(ReadFile(Path("copy.pem")), ReadFile(Path("bundle.pem")));
  EXPECT_EQ(testsupport::ReadCertificates(ReadFile(Path("bundle.pem"))).size(), 3u);
}

// The renewal and the hook concern the output file: without it they are refused before any
// request.
TEST_F(GenCertJobTest, FileOptionsWithoutOutputPathAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--renew-days", "30"}, "--renew-days needs --output-path: it looks at the certificate in that file"},
      {{"--deploy-hook", "true"}, "--deploy-hook needs --output-path: it runs once that file holds a new certificate"},
      {{"--output-path", "b.pem", "--renew-days", "-1"}, "--renew-days must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RunResult r = GenCert(c.args, {"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(LogLines(r.err), ElementsAre(std::string("ERROR invalid options error=\"") + c.error + "\""));
  }
  EXPECT_THAT(Paths(), IsEmpty());
  EXPECT_THAT(DirEntries(cwd_.path()), IsEmpty());
}

// The configuration file and the variables are shared with smime, whose output path they may
// set: none of them moves gen-cert's bundle off standard output, renews or runs a hook, and
// none makes a run quiet.
TEST_F(GenCertJobTest, FileOptionsAndQuietComeFromTheCommandLineOnly) {
  env_["ZAVRIN_OUTPUT_PATH"] = "env.pem";
  env_["ZAVRIN_RENEW_DAYS"] = "30";
  env_["ZAVRIN_DEPLOY_HOOK"] = "touch env-hooked";
  env_["ZAVRIN_QUIET"] = "true";
  WriteFile(Path("cert-generator.yaml"),
            "output_path: file.pem\noutput-path: file2.pem\nrenew-days: 30\nrenew_days: 30\n"
            "deploy-hook: touch file-hooked\ndeploy_hook: touch file-hooked\nquiet: true\n");
  RunResult r = GenCert({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::ReadCertificates(r.out).size(), 3u);
  EXPECT_THAT(LogLines(r.err), testing::Contains(HasSubstr("INFO Using config file:")));
  EXPECT_THAT(DirEntries(cwd_.path()), ElementsAre("cert-generator.yaml"));
}

// A quoted value left open must not take the keys after it into its text: the file is refused.
TEST_F(GenCertJobTest, ConfigurationWithAnOpenQuoteIsRefused) {
  WriteFile(Path("cert-generator.yaml"), "requester_email: \"requester@example.test\nquick: true\n");
  RunResult r = GenCert({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(LogLines(r.err),
              ElementsAre("ERROR Error reading config file error=\"While parsing " + Path("cert-generator.yaml") +
                          ": wrongly indented double-quoted scalar at line 1, column 18\""));
  EXPECT_THAT(Paths(), IsEmpty());
}

// Only production, staging and devel select a CA; any other name stops every command before
// it sends anything, whether it came as an option or through ZAVRIN_ENVIRONMENT.
TEST_F(GenCertJobTest, UnknownEnvironmentStopsEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"gen-cert", "--stdin"}, {"gen-cert", "smime"}, {"org-ids"}, {"validation"}};
  for (const char* name : {"stagin", "Staging", "dev"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(name) + " " + command.back());
      std::vector<std::string> args = {"-e", name};
      args.insert(args.end(), command.begin(), command.end());
      RunResult r = Zavrin(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      ASSERT_FALSE(LogLines(r.err).empty()) << r.err;
      EXPECT_THAT(LogLines(r.err).back(),
                  "ERROR Invalid environment error=\"unknown environment \\\"" + std::string(name) +
                      "\\\": use production, staging or devel\"");
    }
  }
  env_["ZAVRIN_ENVIRONMENT"] = "Staging";
  RunResult fromEnv = GenCert({});
  EXPECT_EQ(fromEnv.status, 1);
  ASSERT_FALSE(LogLines(fromEnv.err).empty());
  EXPECT_THAT(LogLines(fromEnv.err).back(), HasSubstr("ERROR Invalid environment"));
  EXPECT_THAT(Paths(), IsEmpty());

  // The three names pass (the sandbox stands in for each through ZAVRIN_BASE_URL).
  env_.erase("ZAVRIN_ENVIRONMENT");
  for (const char* name : {"production", "staging", "devel"}) {
    RunResult r = GenCert({"-q"}, {"-e", name});
    EXPECT_EQ(r.status, 0) << name << r.err;
  }
}

}  // namespace
}  // namespace zavrin::e2e
