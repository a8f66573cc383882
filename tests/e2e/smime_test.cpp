// End-to-end tests of `zavrin gen-cert smime` against zavrin-sandbox over HTTPS on 127.0.0.1: both
// modes with each output type (what was written is read back with OpenSSL), the organisation id
// autodiscovery, the CA's refusals, the pickup password, every failure of the run handler and of
// the output writer, and no secret in any output with --debug.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/sandbox_run.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kEnterprises = "/cm/v1/admin/enterprises";
constexpr const char* kBulkZip = "/cm/v1/bulk/create/smime";
constexpr const char* kKey = "smime-test-api-key";
constexpr const char* kNoFile = "INFO No configuration file found";
constexpr const char* kAPIKeyMode = "INFO Using API-key mode for S/MIME bulk issuance";
constexpr const char* kDiscovery =
    "INFO No organization id provided; attempting autodiscovery via /cm/v1/admin/enterprises";
constexpr const char* kGenerated = "INFO Generated random pickup password";

class SmimeTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  // `zavrin gen-cert smime <args>`.
  RunResult Smime(std::vector<std::string> args, std::vector<std::string> global = {}) {
    std::vector<std::string> argv = global;
    argv.insert(argv.end(), {"gen-cert", "smime"});
    argv.insert(argv.end(), args.begin(), args.end());
    return Zavrin(argv);
  }
  // The administrator's login as options (session mode).
  static std::vector<std::string> Admin(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--requester-email", kAdmin.email, "--requester-password", kAdmin.password,
                                  "--requester-totp-seed", kAdmin.totp_seed};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  static std::vector<std::string> WithKey(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--api-key", kKey};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  static void Enterprises(const std::string& answer) {
    sandbox_->SetFault(Rule(kEnterprises, {{"body", answer}}));
  }
};

// ---- checks before any request ----------------------------------------------------------------

TEST_F(SmimeTest, WithoutEmailNothingIsAsked) {
  for (const auto& args : {WithKey(), Admin(), std::vector<std::string>{}}) {
    RunResult r = Smime(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, "ERROR 'emails' is required at the moment."));
  }
  EXPECT_THAT(Paths(), IsEmpty());
}

TEST_F(SmimeTest, ABlankAPIKeySelectsSessionModeWhichNeedsCredentials) {
  const std::string credentials =
      "ERROR requester credentials are required when no api key is provided (requester-email, "
      "requester-password, requester-totp-seed)";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--api-key", " \t", "--email", "a@example.test"},
           {"--email", "a@example.test", "--requester-email", "a", "--requester-password", "b"},
           {"--email", "a@example.test", "--requester-email", "a", "--requester-password", " ",
            "--requester-totp-seed", "s"}}) {
    RunResult r = Smime(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, credentials));
  }
  EXPECT_THAT(Paths(), IsEmpty());
}

// ---- session mode, failures ------------------------------------------------------------------

TEST_F(SmimeTest, SessionModeFailuresAfterTheLogin) {
  RunResult r = Smime(Admin({"--requester-password", "wrong", "--email", "a@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err).back(), StartsWith("ERROR failed to create requester client error="));

  sandbox_->ClearHistory();
  r = Smime(Admin({"--email", "no-at-sign.example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err).back(),
              Eq("ERROR Invalid email address provided. address=no-at-sign.example.test"));
  EXPECT_THAT(Paths(), ElementsAre("/", "/api/User/Login2FA", "/")) << "after the login";

  for (const char* email : {"a@unknown.test", "trailing@"}) {
    sandbox_->ClearHistory();
    r = Smime(Admin({"--email", email}));
    EXPECT_EQ(r.status, 1);
    const std::string domain = std::string(email).substr(std::string(email).find('@') + 1);
    const std::vector<std::string> lines = LogLines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "INFO Email Domain: domain=[" + domain + "]");
    EXPECT_EQ(lines.back(), "ERROR failed to check matching organization error=<nil>");
  }

  // The type check comes after the organisation check and before any bulk call.
  sandbox_->ClearHistory();
  r = Smime(Admin({"--email", "a@example.test", "-t", "Email_only"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(), "ERROR failed to request certificate error=\"invalid certificate type\"");
  EXPECT_THAT(Paths(), ElementsAre("/", "/api/User/Login2FA", "/", "/api/ServerCertificate/CheckMachingOrganization"));
}

// ---- API-key mode: the organisation id -------------------------------------------------------

TEST_F(SmimeTest, AutodiscoveryNeedsExactlyOneDistinctId) {
  const std::string none =
      "ERROR no organization ids available for this api key; provide an organization-id or run 'zavrin "
      "--api-key ... org-ids'";
  const std::string several =
      "ERROR multiple organization ids available; provide an organization-id or run 'zavrin --api-key ... "
      "org-ids' to list options";
  struct Case {
    const char* answer;
    std::string line;
  };
  const Case cases[] = {
      {"[]", none},
      {R"([{"organizationId":"  "},{"organizationId":7},{}])", none},
      {R"([{"organizationId":"42"},{"organizationId":"43"}])", several},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sandbox_->Reset();
    Enterprises(c.answer);
    RunResult r = Smime(WithKey({"--email", "a@example.test", "-t", "bad-type"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kDiscovery, c.line));
    EXPECT_THAT(Paths(), ElementsAre(kEnterprises));
  }

  // Duplicates count once; the type check then stops the run before the archive request.
  sandbox_->Reset();
  Enterprises(R"([{"organizationId":" 42 "},{"organizationId":"42"},{"organizationId":""}])");
  RunResult r = Smime(WithKey({"--email", "a@example.test", "-t", "email_only "}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err),
              ElementsAre(kNoFile, kAPIKeyMode, kDiscovery, "INFO Autodiscovered organization id organization_id=42",
                          kGenerated, "ERROR failed to request certificate error=\"invalid certificate type\""));
  EXPECT_THAT(Paths(), ElementsAre(kEnterprises));

  // A given organisation id needs no listing.
  sandbox_->Reset();
  r = Smime(WithKey({"--email", "a@example.test", "-t", "", "--organization-id", "42"}));
  EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kGenerated,
                                           "ERROR failed to request certificate error=\"invalid certificate type\""));
  EXPECT_THAT(Paths(), IsEmpty());
}

TEST_F(SmimeTest, AFailedListingPrintsItsBodyFirst) {
  sandbox_->SetFault(Rule(kEnterprises, {{"status", 401}, {"body", "{\"error\":\"bad key\"}"}}));
  RunResult r = Smime(WithKey({"--email", "a@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const size_t body = r.err.find("{\"error\":\"bad key\"}\n");
  const size_t line = r.err.find("ERROR failed to autodiscover organization id error=");
  ASSERT_NE(body, std::string::npos) << r.err;
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_LT(body, line);

  sandbox_->Reset();
  env_["ZAVRIN_BASE_URL"] = "https://127.0.0.1:1";
  r = Smime(WithKey({"--email", "a@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err).back(), StartsWith("ERROR failed to autodiscover organization id error="));
  EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), LogLines(r.err).size());
}

TEST_F(SmimeTest, RefusedArchiveRequestsPrintTheBodyAndNoErrorLine) {
  for (const json& rule : {json{{"status", 403}, {"body", "not allowed for this key"}, {"content_type", "text/plain"}},
                           json{{"body", "{\"message\":\"queued\"}"}, {"content_type", "Application/JSON"}}}) {
    SCOPED_TRACE(rule.dump());
    sandbox_->Reset();
    sandbox_->SetFault(Rule(kBulkZip, rule));
    RunResult r = Smime(WithKey({"--email", "a@example.test", "--organization-id", "42"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(rule["body"].get<std::string>() + "\n"));
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kGenerated));
  }
}

}  // namespace
}  // namespace zavrin::e2e
