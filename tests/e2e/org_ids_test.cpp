// End-to-end tests of `zavrin org-ids` against zavrin-sandbox over HTTPS: the printed ids, where
// the API key comes from, the CA's refusals with their bodies, and no key in a debug trace. The
// enterprises answers are set through the sandbox's fault rules, which answer before its routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/sandbox_run.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Serves both as the path the fault rule matches and as the path expected in the request history.
constexpr const char* kEnterprises = "/cm/v1/admin/enterprises";
constexpr const char* kKey = "org-ids-test-api-key";
constexpr const char* kNoFile = "INFO No configuration file found";

// The suite shares one sandbox process. A test sets the CA's answer with Answer, runs the binary,
// then reads back what was sent through SentKey and Paths.
class OrgIDsTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  void Answer(const json& what) { sandbox_->SetFault(Rule(kEnterprises, what)); }
  // The X-API-Key of the one request the run made.
  static std::string SentKey() {
    json h = sandbox_->History();
    EXPECT_EQ(h.size(), 1u);
    // An empty history gives "" after the failed expectation, so h[0] is not touched; "<absent>"
    // tells a missing header from an empty one.
    return h.empty() ? "" : Sandbox::Header(h[0], "X-API-Key").value_or("<absent>");
  }
};

// Nine entries go in and three ids come out: the second "A" is dropped as a duplicate, " C\t" is
// trimmed to "C", and the blank id, the missing id, the number 7 and the two entries that are not
// objects are skipped. The trailing words "extra" and "words" do not fail the run.
TEST_F(OrgIDsTest, PrintsEachUsableIdOnceInTheCAsOrder) {
  Answer({{"json", json::parse(R"([{"organizationId":"A"},{"organizationId":"B"},{"organizationId":"A"},
      {"organizationId":"  "},{"organizationId":" C\t"},{"name":"no id"},{"organizationId":7},"text",3])")}});
  RunResult r = Zavrin({"org-ids", "--api-key", kKey, "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A\nB\nC\n");
  EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile));
  EXPECT_EQ(SentKey(), kKey);
  EXPECT_THAT(Paths(), ElementsAre(kEnterprises));
}

// Covers an empty list and a list whose ids are empty, null or absent. Both are well-formed
// answers, so the failure comes from the lack of ids and not from a refused response.
TEST_F(OrgIDsTest, NoUsableIdIsAFailure) {
  for (const char* answer : {"[]", R"([{"organizationId":""},{"organizationId":null},{"x":1}])"}) {
    sandbox_->Reset();
    Answer({{"body", answer}});
    RunResult r = Zavrin({"org-ids", "--api-key", kKey});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.out, "") << answer;
    EXPECT_EQ(r.err.find(answer), std::string::npos) << "an answer that was accepted is not echoed";
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, "ERROR no organization ids found for this api key"));
  }
}

// Each case fails at a later check than the one before: status, content type, JSON syntax, then
// JSON shape. "Application/JSON" gets past the content type check, which shows that letter case
// does not matter there.
TEST_F(OrgIDsTest, RefusalsPrintTheBodyBeforeTheErrorLine) {
  struct Case {
    // `rule` shapes the sandbox's answer, `body` must appear on standard error followed by a
    // newline, and `error` must be part of the last log line.
    json rule;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", "forbidden"}, {"content_type", "text/plain"}}, "forbidden",
       "unexpected response status code 403: forbidden"},
      {{{"body", "<html>login</html>"}, {"content_type", "text/html"}}, "<html>login</html>",
       "unexpected response content type: text/html (find request body in this errors `body` field)"},
      {{{"body", "not json"}, {"content_type", "Application/JSON"}}, "not json",
       "failed to parse enterprises response json: "},
      {{{"body", R"({"organizationId":"A"})"}}, R"({"organizationId":"A"})",
       "unexpected enterprises response: expected json array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    sandbox_->Reset();
    sandbox_->SetFault(Rule(kEnterprises, c.rule));
    RunResult r = Zavrin({"org-ids", "--api-key", kKey});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string errorLine = "ERROR failed to list enterprises error=";
    // The order matters because the error text can repeat the body, as with "403: forbidden". If
    // the body were printed only there, its first match would lie after the start of the error
    // line and the comparison below would fail.
    const size_t body = r.err.find(c.body + "\n");
    const size_t line = r.err.find(errorLine);
    ASSERT_NE(body, std::string::npos) << r.err;
    // Must stop the test here: npos is the largest size_t, so without an error line the comparison
    // below would pass.
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_LT(body, line);
    EXPECT_THAT(LogLines(r.err).back(), HasSubstr(c.error));
  }
}

// With no response there is no body to print. Counting newlines in the raw standard error, two for
// two log lines, catches a body that LogLines might not return.
TEST_F(OrgIDsTest, TransportFailureHasNoBody) {
  env_["ZAVRIN_BASE_URL"] = "https://127.0.0.1:1";
  RunResult r = Zavrin({"org-ids", "--api-key", kKey});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR failed to list enterprises error="));
  EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), 2u) << r.err;
}

// The steps build on each other: the file stays in place while the environment key is added, and
// both stay while the option is given. Each success therefore shows that the newer source wins
// over those still set.
TEST_F(OrgIDsTest, TheKeyComesFromOptionEnvironmentOrFile) {
  Answer({{"body", R"([{"organizationId":"42"}])"}});
  const std::string usingFile = "INFO Using config file: config=" + cwd_.path() + "/cert-generator.yaml";

  // A blank key fails before any request, also when the blanks come from the environment.
  env_["ZAVRIN_API_KEY"] = "   ";
  RunResult r = Zavrin({"org-ids"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err),
              ElementsAre(kNoFile, "ERROR api key is required; provide --api-key, ZAVRIN_API_KEY, or config key api_key"));
  EXPECT_THAT(Paths(), IsEmpty());
  // Removed so that the next run has the blank option as its only source of a key.
  env_.erase("ZAVRIN_API_KEY");
  EXPECT_EQ(Zavrin({"org-ids", "--api-key", " \t"}).status, 1);
  EXPECT_THAT(Paths(), IsEmpty());

  // The list under organization_id does not stop the run, so this command does not insist on a
  // usable value there.
  cwd_.Write("cert-generator.yaml", "api_key: key-from-file\norganization_id: [not, used]\n");
  r = Zavrin({"org-ids"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_THAT(LogLines(r.err), ElementsAre(usingFile));
  EXPECT_EQ(SentKey(), "key-from-file");

  // SentKey expects exactly one request, so the history is emptied before each further run whose
  // key is checked.
  sandbox_->ClearHistory();
  env_["ZAVRIN_API_KEY"] = "key-from-env";
  EXPECT_EQ(Zavrin({"org-ids"}).status, 0);
  EXPECT_EQ(SentKey(), "key-from-env");

  sandbox_->ClearHistory();
  EXPECT_EQ(Zavrin({"org-ids", "--api-key=key-from-option"}).status, 0);
  EXPECT_EQ(SentKey(), "key-from-option");

  // The environment option stays the option's own: ZAVRIN_ENVIRONMENT is not read here.
  sandbox_->ClearHistory();
  env_["ZAVRIN_ENVIRONMENT"] = "not-a-bool-nor-an-environment";
  cwd_.Write("cert-generator.yaml", "api_key: key-from-file\ndebug: maybe\n");
  EXPECT_EQ(Zavrin({"org-ids"}).status, 0) << "no back-fill, so the file's debug value is not applied";

  // ZAVRIN_API_KEY still holds a usable key here, so the failure comes from the malformed file
  // alone. The single log line also shows that neither of the two INFO lines about the file is
  // printed.
  cwd_.Write("cert-generator.yaml", "api_key: [unterminated\n");
  r = Zavrin({"org-ids"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(LogLines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(LogLines(r.err)[0], ::testing::StartsWith("ERROR Error reading config file error="));
}

// The refused request puts both the request and an error with a body on the debug path. The check
// for the URL comes first, since without a trace the absence of the key would prove nothing.
TEST_F(OrgIDsTest, DebugTraceShowsNoKey) {
  Answer({{"status", 401}, {"body", "bad key"}, {"content_type", "text/plain"}});
  RunResult r = Zavrin({"-d", "org-ids", "--api-key", kKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/cm/v1/admin/enterprises")) << "the trace is on";
  EXPECT_THAT(r.err + r.out, Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace zavrin::e2e
