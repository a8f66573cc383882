// End-to-end tests of `zavrin validation`: the real binary against zavrin-sandbox over HTTPS, a
// real BIND serving the zones it updates and answering its TXT look-ups, and a real Dovecot
// serving the Maildir into which the sandbox mails the codes. Each test validates domains of
// its own, so tests that share the servers (one binary run) do not see each other's mails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "e2e/process.h"
#include "e2e/sandbox_fixture.h"
#include "support/bind.h"
#include "support/dovecot.h"
#include "support/net.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Zones BIND serves (each accepting updates signed with any test key); the organisation of the
// seed owns these domains and a few more.
const std::vector<std::string> kZones = {
    "alpha.test", "beta.test",  "gamma.test", "old.test",   "badold.test", "slow.test",
    "quick.test", "stale.test", "task-a.test", "task-b.test", "trig-a.test", "trig-b.test",
    "late.test",  "dup.test",   "code.test",  "second.test", "poll.test",  "in-zone.test",
    "lookup.test", "wait.test", "multi.test", "paren.test", "mailwait.test", "typo.test", "secret.test",
    "sig-a.test", "sig-b.test", "sig-mail.test"};
// Owned by the organisation but in no zone of the zones file.
constexpr const char* kOutside = "outside.test";
// Validated until far ahead: never triggered.
constexpr const char* kValidated = "valid.test";

constexpr const char* kAdminEmail = "admin@validation.test";
constexpr const char* kAdminPassword = "admin-validation-password";
constexpr const char* kAdminSeed = "MFRGGZDFMZTWQ2LK";
constexpr const char* kCodeEmail = "validation@example.test";

std::string seedYaml() {
  std::ostringstream y;
  y << "accounts:\n"
    << "  - email: " << kAdminEmail << "\n    password: " << kAdminPassword << "\n    totp_seed: " << kAdminSeed
    << "\n    roles: [organization_admin]\n    organizations: [\"7\"]\n"
    << "organizations:\n  - id: \"7\"\n    organizationName: Validation Example\n    country: GR\n    domains:\n";
  for (const std::string& z : kZones) y << "      - name: " << z << "\n        validity: 2024-01-31T12:00:00\n";
  y << "      - name: " << kOutside << "\n        validity: \"\"\n";
  y << "      - name: locked.test\n        validity: 2024-01-31T12:00:00\n";
  y << "      - name: " << kValidated << "\n        validity: 2099-01-31T12:00:00\n";
  return y.str();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log lines of `err` with this level and message (the message is followed by a blank or
// the end of the line).
std::vector<std::string> logLines(const std::string& err, const std::string& level, const std::string& message) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  const std::string needle = " " + level + " " + message;
  while (std::getline(in, line)) {
    size_t at = line.find(needle);
    if (at == std::string::npos || at != 19) continue;
    size_t end = at + needle.size();
    if (end == line.size() || line[end] == ' ') out.push_back(line);
  }
  return out;
}

// The attribute `key` of a log line, unquoted form only (what these tests need).
std::string attr(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(" " + key + "=(\"(?:[^\"\\\\]|\\\\.)*\"|\\S*)"))) return "";
  return m[1];
}

class ValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bind_ = new testsupport::BindServer();
    std::string error = bind_->Start(kZones);
    ASSERT_EQ(error, "") << "BIND";
    dovecot_ = testsupport::Dovecot::Start(testsupport::DovecotOptions{.user = kCodeEmail}, &error).release();
    ASSERT_NE(dovecot_, nullptr) << error;
    sandbox_ = new Sandbox();
    ASSERT_EQ(sandbox_->Start({.seed_file = "", .seed_yaml = seedYaml()}), "");
    dir_ = new TempDir();
    // One trust file for both servers: the sandbox's HTTPS root and Dovecot's test root.
    trust_ = dir_->Write("trust.pem", readFile(sandbox_->root_ca()) + readFile(dovecot_->rootCertFile()));
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    delete dovecot_;
    delete bind_;
    delete dir_;
    sandbox_ = nullptr;
    dovecot_ = nullptr;
    bind_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(sandbox_, nullptr);
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}});
  }

  // A zones file entry per zone, signed with the given key (hmac-sha256 by default).
  static std::string zonesFile(const std::vector<std::string>& zones, const std::string& algorithm = "hmac-sha256.") {
    const testsupport::BindKey* key = nullptr;
    for (const auto& k : bind_->keys())
      if (k.algorithm == algorithm) key = &k;
    std::string y = "zones:\n";
    for (const std::string& z : zones)
      y += "  - domain: " + z + "\n    nameserver: " + bind_->address() + "\n    tsig_key_name: " + key->name +
           "\n    tsig_secret: " + key->secret + "\n    tsig_secret_alg: " + key->algorithm + "\n";
    return y;
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_->path()},
            {"ZAVRIN_BASE_URL", sandbox_->base_url()},
            {"SSL_CERT_FILE", trust_},
            {"ZAVRIN_DNS_RESOLVER", bind_->address()},
            {"ZAVRIN_VALIDATION_POLL_INTERVAL_MS", "200"}};
  }

  // The command line for `domains` (none: every domain of the organisation), the zones file
  // at `zonesPath`, and extra words.
  std::vector<std::string> args(const std::vector<std::string>& domains, const std::string& zonesPath,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {ZAVRIN_BINARY, "validation",
                                  "--imap-host", "127.0.0.1",
                                  "--imap-port", std::to_string(dovecot_->port()),
                                  "--imap-username", dovecot_->user(),
                                  "--imap-password", dovecot_->password(),
                                  "-u", kAdminEmail, "-p", kAdminPassword, "-t", kAdminSeed,
                                  "--email", kCodeEmail, "--dns", zonesPath};
    for (const std::string& d : domains) a.insert(a.end(), {"--domains", d});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  RunResult run(const std::vector<std::string>& domains, const std::vector<std::string>& zones,
                std::map<std::string, std::string> extraEnv = {}, const std::vector<std::string>& extra = {}) {
    return runWithZonesText(domains, zonesFile(zones), std::move(extraEnv), extra);
  }

  RunResult runWithZonesText(const std::vector<std::string>& domains, const std::string& zonesText,
                             std::map<std::string, std::string> extraEnv = {},
                             const std::vector<std::string>& extra = {},
                             std::function<void(pid_t)> onStarted = nullptr) {
    std::string path = dir_->Write(::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                       std::string(".yaml"),
                                   zonesText);
    RunOptions o;
    o.onStarted = std::move(onStarted);
    o.env = env();
    for (auto& [k, v] : extraEnv) o.env[k] = v;
    o.cwd = dir_->path();
    o.timeout = std::chrono::seconds(60);
    RunResult r = e2e::Run(args(domains, path, extra), o);
    EXPECT_FALSE(r.timedOut) << r.err;
    return r;
  }

  // The sandbox's validation requests for `domain`, in order.
  static std::vector<json> validations(const std::string& domain) {
    std::vector<json> out;
    const json state = sandbox_->State();
    for (const json& v : state["validations"])
      if (v["domain"] == domain) out.push_back(v);
    return out;
  }

  // Publishes TXT texts at the apex of `zone` with nsupdate (hmac-sha256 key).
  static void publish(const std::string& zone, const std::vector<std::string>& quotedTexts) {
    const testsupport::BindKey& key = bind_->key("hmac-sha256.");
    std::string script = "server 127.0.0.1 " + std::to_string(bind_->port()) + "\nzone " + zone + "\n";
    for (const std::string& t : quotedTexts) script += "update add " + zone + ". 300 TXT " + t + "\n";
    script += "send\n";
    RunOptions o;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    o.stdinText = script;
    RunResult r = e2e::Run({"/usr/bin/nsupdate", "-y", "hmac-sha256:" + key.name + ":" + key.secret}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static void expectNoSecret(const RunResult& r) {
    for (const char* secret : {kAdminPassword, kAdminSeed, "imap-test-password"}) {
      EXPECT_THAT(r.err, Not(HasSubstr(secret)));
      EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    }
    for (const auto& k : bind_->keys()) EXPECT_THAT(r.err, Not(HasSubstr(k.secret)));
  }

  static testsupport::BindServer* bind_;
  static testsupport::Dovecot* dovecot_;
  static Sandbox* sandbox_;
  static TempDir* dir_;
  static std::string trust_;
};

testsupport::BindServer* ValidationTest::bind_ = nullptr;
testsupport::Dovecot* ValidationTest::dovecot_ = nullptr;
Sandbox* ValidationTest::sandbox_ = nullptr;
TempDir* ValidationTest::dir_ = nullptr;
std::string ValidationTest::trust_;

TEST_F(ValidationTest, BatchIsConfirmedInParallelAndRecordsWithdrawn) {
  // Confirmation waits a second after each trigger: tasks run one after another would confirm
  // the first domain before the last record is added.
  sandbox_->SetValidation({{"confirm_delay_ms", 1000}});
  const std::vector<std::string> domains = {"gamma.test", "alpha.test", "beta.test"};
  RunResult r = run(domains, {"alpha.test", "beta.test", "gamma.test"}, {}, {"--debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // Triggered in domain order, codes collected, each task published, confirmed, withdrew.
  std::vector<std::string> triggered;
  for (const std::string& l : logLines(r.err, "INFO", "Triggering validation for domain")) triggered.push_back(attr(l, "domain"));
  EXPECT_EQ(triggered, (std::vector<std::string>{"alpha.test", "beta.test", "gamma.test"}));
  auto listed = logLines(r.err, "INFO", "Validation triggered for domains");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(attr(listed[0], "domains"), "\"[alpha.test beta.test gamma.test]\"");
  EXPECT_EQ(logLines(r.err, "INFO", "Waiting for validation codes").size(), 1u);
  auto codes = logLines(r.err, "INFO", "Got validation code");
  ASSERT_EQ(codes.size(), 3u);
  for (const std::string d : {"alpha.test", "beta.test", "gamma.test"}) {
    auto v = validations(d);
    ASSERT_EQ(v.size(), 1u) << d;
    EXPECT_TRUE(v[0]["confirmed"].get<bool>()) << d;
    EXPECT_EQ(v[0]["body"]["validationMethodName"], "3.2.2.4.7");
    EXPECT_EQ(v[0]["body"]["usersEmail"], kCodeEmail);
    EXPECT_EQ(v[0]["body"]["whoisEmail"], "");
    bool logged = std::any_of(codes.begin(), codes.end(), [&](const std::string& l) {
      return attr(l, "domain") == d && attr(l, "code") == v[0]["code"].get<std::string>();
    });
    EXPECT_TRUE(logged) << d;
    EXPECT_EQ(bind_->Dig(d, "TXT"), "") << d << ": the code is still published";
  }
  EXPECT_EQ(logLines(r.err, "INFO", "TXT record added. Waiting for validation. This step may take several minutes. (Timeout 5m)").size(), 3u);
  EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), 3u);
  // All three records were published before the first confirmation.
  size_t lastAdded = r.err.rfind("TXT record added.");
  size_t firstConfirmed = r.err.find("Domain is validated.");
  EXPECT_LT(lastAdded, firstConfirmed) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr(" ERROR ")));
  expectNoSecret(r);
  EXPECT_EQ(dovecot_->SeenCount() >= 3, true);
}

TEST_F(ValidationTest, OldCodeRecordIsRemovedBeforeTheNewOneIsAdded) {
  publish("old.test", {"\"ZAVRIN-earlier-code\"", "\"v=spf1 -all\""});
  RunResult r = run({"old.test"}, {"old.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto removed = logLines(r.err, "INFO", "Removing old TXT record");
  ASSERT_EQ(removed.size(), 1u) << r.err;
  EXPECT_EQ(attr(removed[0], "record"), "ZAVRIN-earlier-code");
  EXPECT_LT(r.err.find("Removing old TXT record"), r.err.find("TXT record added."));
  EXPECT_EQ(bind_->Dig("old.test", "TXT"), "\"v=spf1 -all\"");
}

// Old code records are deleted as the server holds them: a record of several strings, or one
// whose text would read otherwise as a master-file line, is still matched by the delete.
TEST_F(ValidationTest, OldRecordsAreDeletedAsTheServerHoldsThem) {
  publish("multi.test", {"\"ZAVRIN-\" \"joined\"", "\"ZAVRIN-broken\\\\\"", "\"ZAVRIN-(open\"",
                         "\"ZAVRIN-two words\"", "\"v=spf1 -all\""});
  RunResult r = run({"multi.test"}, {"multi.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> removed;
  for (const std::string& l : logLines(r.err, "INFO", "Removing old TXT record")) removed.push_back(attr(l, "record"));
  std::sort(removed.begin(), removed.end());
  // As logged: quoted only where a value must be.
  EXPECT_EQ(removed, (std::vector<std::string>{"\"ZAVRIN-two words\"", "ZAVRIN-(open", "ZAVRIN-broken\\",
                                               "ZAVRIN-joined"}))
      << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr(" ERROR ")));
  EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), 1u);
  EXPECT_EQ(bind_->Dig("multi.test", "TXT"), "\"v=spf1 -all\"");
}

// A zones file that cannot serve every domain to be triggered ends the run before the CA is
// asked to validate any of them, with the line the later check would log.
TEST_F(ValidationTest, ZonesFileFaultsEndTheRunBeforeAnyTrigger) {
  std::string typo = zonesFile({"typo.test"});
  typo.replace(typo.find("zones:"), 6, "zonez:");
  // The second entry's secret (secret.test) replaced by text that is no base64.
  std::string badSecret = zonesFile({"in-zone.test", "secret.test"});
  const size_t secretAt = badSecret.rfind("tsig_secret: ") + 13;
  badSecret.replace(secretAt, badSecret.find('\n', secretAt) - secretAt, "not base64!");
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    std::string zones;
    const char* message;
    const char* attribute;  // the line's attribute and its value
    const char* value;
  };
  const Case cases[] = {
      {"a domain in no zone", {"in-zone.test", kOutside}, zonesFile({"in-zone.test"}),
       "Domain not configured in dns provider", "domain", kOutside},
      {"a misspelt zones key", {"typo.test"}, typo, "Domain not configured in dns provider", "domain", "typo.test"},
      {"a secret that is no base64", {"in-zone.test", "secret.test"}, badSecret, "Failed to validate domain:", "error",
       "\"tsig secret: illegal base64 data at input byte 3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}});
    RunResult r = runWithZonesText(c.domains, c.zones);
    EXPECT_EQ(r.status, 1) << r.err;
    auto line = logLines(r.err, "ERROR", c.message);
    ASSERT_EQ(line.size(), 1u) << r.err;
    EXPECT_EQ(attr(line[0], c.attribute), c.value);
    EXPECT_THAT(r.err, Not(HasSubstr("Triggering validation for domain")));
    EXPECT_TRUE(sandbox_->State()["validations"].empty());
    EXPECT_THAT(r.err, Not(HasSubstr("Waiting for validation codes")));
    expectNoSecret(r);
  }
}

TEST_F(ValidationTest, FailingSecondTriggerStopsTheRun) {
  sandbox_->SetFault({{"rules", {{{"path", "/api/OrganizationAdmin/CreatePrevalidatedValidation"},
                                  {"after", 1},
                                  {"times", 1},
                                  {"status", 500},
                                  {"body", "{\"title\":\"boom\"}"}}}}});
  RunResult r = run({"trig-a.test", "trig-b.test"}, {"trig-a.test", "trig-b.test"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(logLines(r.err, "INFO", "Triggering validation for domain").size(), 2u);
  auto failed = logLines(r.err, "ERROR", "Failed to validate domain:");
  ASSERT_EQ(failed.size(), 1u) << r.err;
  EXPECT_EQ(attr(failed[0], "error"), "\"unexpected response status code 500: \"");
  EXPECT_EQ(validations("trig-a.test").size(), 1u);
  EXPECT_THAT(r.err, Not(HasSubstr("Waiting for validation codes")));
  EXPECT_EQ(bind_->Dig("trig-a.test", "TXT"), "");
}

TEST_F(ValidationTest, FailedTaskLeavesTheOthersRunning) {
  // locked.test is served but accepts no update; the others wait a while for their confirmation.
  sandbox_->SetValidation({{"confirm_delay_ms", 800}});
  RunResult r = run({"task-a.test", "locked.test", "task-b.test"}, {"task-a.test", "locked.test", "task-b.test"});
  EXPECT_EQ(r.status, 1) << r.err;
  auto addFailed = logLines(r.err, "ERROR", "Failed to add TXT record:");
  ASSERT_EQ(addFailed.size(), 1u) << r.err;
  EXPECT_EQ(attr(addFailed[0], "error"), "\"bad return code: REFUSED\"");
  auto taskFailed = logLines(r.err, "ERROR", "Failed to validate domain:");
  ASSERT_EQ(taskFailed.size(), 1u);
  EXPECT_EQ(attr(taskFailed[0], "error"), "\"bad return code: REFUSED\"");
  EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), 2u);
  EXPECT_LT(r.err.find("Failed to validate domain:"), r.err.find("Domain is validated."));
  for (const char* d : {"task-a.test", "task-b.test"}) {
    EXPECT_TRUE(validations(d).at(0)["confirmed"].get<bool>()) << d;
    EXPECT_EQ(bind_->Dig(d, "TXT"), "") << d;
  }
}

TEST_F(ValidationTest, MailFromBeforeTheGraceWindowIsIgnored) {
  sandbox_->SetValidation({{"stale_mail_age_s", 3600}});
  RunResult r = run({"stale.test"}, {"stale.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto ignored = logLines(r.err, "INFO", "Ignoring email");
  ASSERT_FALSE(ignored.empty()) << r.err;
  EXPECT_EQ(attr(ignored[0], "graceDelta"), "1");
  auto got = logLines(r.err, "INFO", "Got validation code");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(attr(got[0], "code"), validations("stale.test").at(0)["code"].get<std::string>());
}

TEST_F(ValidationTest, LateAndDuplicateMailsStillGiveOneCodePerDomain) {
  sandbox_->SetValidation({{"mail_delay_ms", 600}, {"duplicate_mails", 2}, {"duplicate_delay_ms", 300}});
  RunResult r = run({"late.test", "dup.test"}, {"late.test", "dup.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = logLines(r.err, "INFO", "Got validation code");
  ASSERT_EQ(got.size(), 2u) << r.err;
  for (const std::string& l : got) EXPECT_EQ(attr(l, "code"), validations(attr(l, "domain")).at(0)["code"]) << l;
  EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), 2u);
}

TEST_F(ValidationTest, UnconfirmedDomainTimesOutAndKeepsItsRecord) {
  sandbox_->SetValidation({{"never_confirm", {"slow.test"}}});
  RunResult r = run({"slow.test", "quick.test"}, {"slow.test", "quick.test"},
                    {{"ZAVRIN_VALIDATION_TIMEOUT_MS", "1500"}});
  EXPECT_EQ(r.status, 1) << r.err;
  auto timedOut = logLines(r.err, "ERROR", "Domain validation timed out; TXT record left in place");
  ASSERT_EQ(timedOut.size(), 1u) << r.err;
  EXPECT_EQ(attr(timedOut[0], "domain"), "slow.test");
  EXPECT_THAT(r.err, Not(HasSubstr("Failed to validate domain:")));
  std::string code = validations("slow.test").at(0)["code"];
  EXPECT_EQ(bind_->Dig("slow.test", "TXT"), "\"" + code + "\"");
  EXPECT_EQ(bind_->Dig("quick.test", "TXT"), "");
  // Several questions within the bound, not one.
  int asked = 0;
  const json history = sandbox_->History();
  for (const json& h : history) asked += h["path"] == "/api/OrganizationAdmin/GetOrganizations";
  EXPECT_GE(asked, 4);
}

TEST_F(ValidationTest, AlreadyValidatedAndUnknownDomainsTriggerNothing) {
  RunResult r = run({kValidated, "not-ours.test"}, {"alpha.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto warned = logLines(r.err, "WARN", "Domain is already validated");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(attr(warned[0], "domain"), kValidated);
  EXPECT_EQ(logLines(r.err, "INFO", "No domains to validate").size(), 1u);
  EXPECT_TRUE(sandbox_->State()["validations"].empty());
}

TEST_F(ValidationTest, MoreThanTenDomainsDrawTheBatchWarningOnce) {
  for (int n : {10, 11}) {
    std::vector<std::string> domains;
    for (int i = 0; i < n; ++i) domains.push_back("none" + std::to_string(i) + ".test");
    RunResult r = run(domains, {"alpha.test"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto warned = logLines(r.err, "WARN",
                           "You are trying to validate more than 10 domains. This is not recommended. You should use "
                           "smaller batches.");
    EXPECT_EQ(warned.size(), n > 10 ? 1u : 0u) << n;
    if (n > 10) {
      ASSERT_FALSE(warned.empty());
      EXPECT_LT(r.err.find(warned[0]), r.err.find("No domains to validate"));
    }
  }
}

// Under a limit of open files that the run cannot raise (soft and hard limit set low by the
// shell): a run whose tasks do not fit asks the CA for nothing and says how many domains fit;
// one that fits is validated in full.
TEST_F(ValidationTest, OpenFileLimitBoundsTheDomainsOfARun) {
  struct Case {
    size_t domains;
    bool fits;
  };
  for (const Case& c : {Case{20, false}, Case{3, true}}) {
    SCOPED_TRACE(c.domains);
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}});
    const std::vector<std::string> domains(kZones.begin(), kZones.begin() + c.domains);
    const std::string zones = dir_->Write("limit.yaml", zonesFile(domains));
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" \"$@\""};
    for (const std::string& a : args(domains, zones)) argv.push_back(a);
    RunOptions o;
    o.env = env();
    o.cwd = dir_->path();
    o.timeout = std::chrono::seconds(60);
    RunResult r = e2e::Run(argv, o);
    ASSERT_FALSE(r.timedOut) << r.err;
    auto lines = logLines(r.err, "ERROR", "Too many domains for the limit of open files");
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(lines.empty()) << r.err;
      EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), c.domains) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(attr(lines[0], "domains"), "20");
    EXPECT_EQ(attr(lines[0], "limit"), "32");
    const int allowed = std::stoi(attr(lines[0], "allowed"));
    EXPECT_GE(allowed, 3);
    EXPECT_LT(allowed, 20);
    EXPECT_THAT(attr(lines[0], "hint"), HasSubstr("ulimit -n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Triggering validation")));
    EXPECT_TRUE(sandbox_->State()["validations"].empty());
    EXPECT_EQ(r.out, "");
  }
}

// Failures before the tasks: each ends the run with its line and status 1.
TEST_F(ValidationTest, FailuresBeforeTheTasksEndTheRun) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> extra;  // extra command-line words
    std::map<std::string, std::string> env;
    const char* message;
    const char* error;  // substring of the error attribute, "" to skip
  };
  const std::string missing = dir_->path() + "/no-such-zones.yaml";
  const std::string notYaml = dir_->Write("not-yaml.yaml", "zones: [unclosed\n");
  const std::string onlySandboxRoot = sandbox_->root_ca();
  std::vector<Case> cases = {
      {"missing zones file", [] {}, {"--dns", missing}, {}, "Failed to create dns provider", "no-such-zones.yaml"},
      {"zones file not YAML", [] {}, {"--dns", notYaml}, {}, "Failed to create dns provider", ""},
      {"wrong CA password", [] {}, {"-p", "wrong-password"}, {}, "Failed to create client:", "401"},
      {"listing fails",
       [] {
         sandbox_->SetFault({{"rules", {{{"path", "/api/OrganizationAdmin/GetOrganizations"}, {"times", 1}, {"status", 503}}}}});
       },
       {}, {}, "Failed to get organizations:", "503"},
      {"mailbox refuses the login", [] {}, {"--imap-password", "wrong-imap-password"}, {}, "Failed to fetch validation codes:", ""},
      {"mailbox certificate untrusted", [] {}, {}, {{"SSL_CERT_FILE", onlySandboxRoot}}, "Failed to fetch validation codes:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}});
    c.arrange();
    RunResult r = run({"poll.test"}, {"poll.test"}, c.env, c.extra);
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = logLines(r.err, "ERROR", c.message);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_THAT(attr(lines[0], "error"), HasSubstr(c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("Got validation code")));
    expectNoSecret(r);
  }
  if (!missing.empty()) {
    RunResult r = run({"poll.test"}, {"poll.test"}, {}, {"--dns", missing});
    EXPECT_THAT(r.out, ::testing::StartsWith("Error reading config file:  "));
  }
}

// Failures inside a task: the task logs its line and "Failed to validate domain:", status 1.
TEST_F(ValidationTest, TaskFailuresAreLoggedAndEndTheTaskOnly) {
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  {
    SCOPED_TRACE("TXT look-up fails");
    RunResult r = run({"lookup.test"}, {"lookup.test"}, {{"ZAVRIN_DNS_RESOLVER", closed}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(logLines(r.err, "ERROR", "Failed to lookup TXT records:").size(), 1u) << r.err;
    EXPECT_EQ(logLines(r.err, "ERROR", "Failed to validate domain:").size(), 1u);
    EXPECT_EQ(bind_->Dig("lookup.test", "TXT"), "");
  }
  {
    SCOPED_TRACE("second login fails");
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}});
    sandbox_->SetFault({{"rules", {{{"path", "/api/User/Login2FA"}, {"after", 1}, {"times", 1}, {"status", 401}, {"body", "{}"}}}}});
    RunResult r = run({"second.test"}, {"second.test"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto failed = logLines(r.err, "ERROR", "Failed to validate domain:");
    ASSERT_EQ(failed.size(), 1u) << r.err;
    EXPECT_THAT(attr(failed[0], "error"), HasSubstr("401"));
    EXPECT_EQ(logLines(r.err, "INFO", "Got validation code").size(), 1u);
    EXPECT_THAT(r.err, Not(HasSubstr("TXT record added.")));
    EXPECT_EQ(bind_->Dig("second.test", "TXT"), "");
  }
}

// A run that recovers from a failed question to the CA and gets every domain confirmed ends
// with status 0.
TEST_F(ValidationTest, FailedPollsBeforeTheConfirmationLeaveTheStatusZero) {
  sandbox_->SetFault({{"rules", {{{"path", "/api/OrganizationAdmin/GetOrganizations"},
                                  {"after", 1},
                                  {"times", 2},
                                  {"status", 500},
                                  {"body", "{}"}}}}});
  RunResult r = run({"wait.test"}, {"wait.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(logLines(r.err, "ERROR", "Failed to get organizations:").size(), 2u) << r.err;
  EXPECT_EQ(logLines(r.err, "INFO", "Domain is validated. Removing TXT record again.").size(), 1u);
  EXPECT_EQ(bind_->Dig("wait.test", "TXT"), "");
}

// The CA's own mail never comes; ours carries a code that does not read as TXT data: a final
// backslash, or a parenthesis that master-file syntax would take for a group and drop.
TEST_F(ValidationTest, CodeThatIsNoRecordFailsTheTask) {
  struct Case {
    const char* domain;
    const char* code;  // as the mail writes it
  };
  for (const Case& c : {Case{"code.test", "ZAVRIN-open\\"}, Case{"paren.test", "ZAVRIN-(open"}}) {
    SCOPED_TRACE(c.domain);
    sandbox_->SetValidation({{"never_mail", {c.domain}}});
    std::thread deliver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      time_t now = time(nullptr) + 2;
      char date[64];
      struct tm tm {};
      gmtime_r(&now, &tm);
      strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
      dovecot_->Deliver(std::string("Date: ") + date +
                        "\r\nFrom: ca@example.test\r\nTo: validation@example.test\r\n"
                        "Subject: ZAVRIN - DNS Change Validation\r\nContent-Type: text/html\r\n\r\n" +
                        c.domain + ". IN TXT &quot;" + c.code + "&quot;\r\n");
    });
    // A code published changed would never be confirmed: the short wait ends such a run.
    RunResult r = run({c.domain}, {c.domain}, {{"ZAVRIN_VALIDATION_TIMEOUT_MS", "1500"}});
    deliver.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(logLines(r.err, "ERROR", "Failed to create TXT record:").size(), 1u) << r.err;
    EXPECT_EQ(logLines(r.err, "ERROR", "Failed to validate domain:").size(), 1u);
    EXPECT_THAT(r.err, Not(HasSubstr("TXT record added.")));
    EXPECT_EQ(bind_->Dig(c.domain, "TXT"), "");
  }
}

// No code mail within --mail-timeout: the run ends naming the domain, nothing is published.
TEST_F(ValidationTest, MailWaitEndsAtTheMailTimeout) {
  sandbox_->SetValidation({{"never_mail", {"mailwait.test"}}});
  RunResult r = run({"mailwait.test", "alpha.test"}, {"mailwait.test", "alpha.test"}, {}, {"--mail-timeout", "2"});
  EXPECT_EQ(r.status, 1) << r.err;
  auto failed = logLines(r.err, "ERROR", "Failed to fetch validation codes:");
  ASSERT_EQ(failed.size(), 1u) << r.err;
  EXPECT_EQ(attr(failed[0], "error"), "\"no validation code within 2 seconds for: mailwait.test\"");
  EXPECT_THAT(r.err, Not(HasSubstr("Got validation code")));
  EXPECT_EQ(bind_->Dig("mailwait.test", "TXT"), "");
  EXPECT_EQ(bind_->Dig("alpha.test", "TXT"), "");

  RunResult negative = run({"mailwait.test"}, {"mailwait.test"}, {}, {"--mail-timeout", "-1"});
  EXPECT_EQ(negative.status, 1) << negative.err;
  EXPECT_THAT(negative.err, HasSubstr("--mail-timeout must not be negative"));
  EXPECT_THAT(negative.err, Not(HasSubstr("Triggering validation for domain")));
}

// SIGTERM or SIGINT while the tasks wait for the CA: the wait stops, every record the run
// published is withdrawn, one WARN line says so, and the status is 128 + the signal.
TEST_F(ValidationTest, SignalWhileWaitingForTheCAWithdrawsThePublishedRecords) {
  const std::vector<std::string> domains = {"sig-a.test", "sig-b.test"};
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    sandbox_->Reset();
    sandbox_->SetValidation({{"maildir", dovecot_->maildir()}, {"resolver", bind_->address()}, {"never_confirm", {"*"}}});
    std::thread signaller;
    bool published = false;
    auto onStarted = [&](pid_t pid) {
      signaller = std::thread([&, pid] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!published && std::chrono::steady_clock::now() < deadline) {
          published = bind_->Dig("sig-a.test", "TXT") != "" && bind_->Dig("sig-b.test", "TXT") != "";
          if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, sig);
      });
    };
    RunResult r = runWithZonesText(domains, zonesFile(domains), {}, {}, onStarted);
    signaller.join();
    ASSERT_TRUE(published) << r.err;
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    auto warned = logLines(r.err, "WARN", "Interrupted; withdrew published TXT records");
    ASSERT_EQ(warned.size(), 1u) << r.err;
    EXPECT_EQ(attr(warned[0], "signal"), sig == SIGTERM ? "SIGTERM" : "SIGINT");
    EXPECT_THAT(r.err, Not(HasSubstr(" ERROR ")));
    for (const std::string& d : domains) EXPECT_EQ(bind_->Dig(d, "TXT"), "") << d;
  }
}

// A signal while the mails are awaited ends the run at once: nothing is published yet.
TEST_F(ValidationTest, SignalWhileWaitingForTheMailsEndsAtOnce) {
  sandbox_->SetValidation({{"never_mail", {"sig-mail.test"}}});
  std::thread signaller;
  auto onStarted = [&](pid_t pid) {
    signaller = std::thread([pid] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (validations("sig-mail.test").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(pid, SIGTERM);
    });
  };
  RunResult r = runWithZonesText({"sig-mail.test"}, zonesFile({"sig-mail.test"}), {}, {}, onStarted);
  signaller.join();
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Waiting for validation codes"));
  EXPECT_THAT(r.err, Not(HasSubstr("Interrupted")));
  EXPECT_EQ(bind_->Dig("sig-mail.test", "TXT"), "");
}

TEST_F(ValidationTest, SandboxRefusesBadValidationSettingsAndKeepsItsOwn) {
  for (const json& bad : {json{{"unknown", 1}}, json{{"mail_delay_ms", -1}}, json{{"never_mail", "x.test"}},
                          json::array()}) {
    EXPECT_THROW(sandbox_->SetValidation(bad), std::runtime_error) << bad.dump();
  }
  sandbox_->SetValidation({{"duplicate_mails", 2}});
  EXPECT_THROW(sandbox_->SetValidation({{"duplicate_mails", 3}, {"confirm_delay_ms", "soon"}}), std::runtime_error);
  sandbox_->Reset();  // the behaviour knobs go back to their defaults; where mails go stays
  RunResult r = run({"alpha.test"}, {"alpha.test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(logLines(r.err, "INFO", "Got validation code").size(), 1u);
}

}  // namespace
}  // namespace zavrin::e2e
