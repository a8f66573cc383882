// End-to-end tests of `zavrin gen-cert` against zavrin-sandbox over HTTPS on 127.0.0.1: the whole
// run with and without TOTP, where the domains come from, the request form, the review approval,
// the high-risk check, every failure of the run handler, the debug trace and the trust store.
// One sandbox serves the whole suite; faults, history and transactions are reset before each test.
// Each run of the binary gets a temporary HOME and working directory, and the binary's
// /etc/zavrin/ and /opt/zavrin/ are read inside that directory (isolated_binary.h), so no
// configuration file is found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/isolated_binary.h"
#include "e2e/process.h"
#include "e2e/sandbox_fixture.h"
#include "e2e/sandbox_run.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testsupport::MakeCSRPem;

// A path that cannot be opened gives an empty string instead of an error, so a missing file shows
// up in the caller's next check, for example as zero certificates where ExpectIssuedBundle wants
// one root.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks that `out` is nothing but a chain of PEM certificates that verifies against the root in
// `rootFile`, ends with that root, and whose leaf names exactly `domains`.
void ExpectIssuedBundle(const std::string& out, const std::string& rootFile,
                        const std::vector<std::string>& domains) {
  // The ASSERT checks in this helper leave only the helper, not the test that called it. They
  // guard the later uses of certs[0], certs.back() and root[0], which would be invalid on an empty
  // vector.
  std::vector<tls::X509Ptr> certs = testsupport::ReadCertificates(out);
  ASSERT_EQ(certs.size(), 3u) << out;
  std::string again;
  // Each certificate is encoded again and joined in order. Comparing that text with the input is
  // what catches a log line, a note between two blocks or a missing final line feed, which reading
  // the certificates alone would pass over.
  for (const tls::X509Ptr& c : certs) again += testsupport::PemOf(c.get());
  EXPECT_EQ(out, again) << "standard output holds more than the PEM bundle";
  // VerifyChain reports through its text: the empty string means the chain verified, and any other
  // text is printed as the reason by the failed comparison.
  EXPECT_EQ(testsupport::VerifyChain(certs, rootFile), "");

  std::vector<tls::X509Ptr> root = testsupport::ReadCertificates(ReadFile(rootFile));
  ASSERT_EQ(root.size(), 1u);
  // X509_cmp returns 0 for equal certificates, so this compares the last certificate of the bundle
  // with the one in the root file, not just their names.
  EXPECT_EQ(X509_cmp(root[0].get(), certs.back().get()), 0)
      << "the bundle does not end with the sandbox root";
  // The comparison is on vectors, so the order of the DNS names counts as well as their presence.
  // Callers must give the names in the order in which the client sent them.
  EXPECT_EQ(testsupport::DnsNamesOf(certs[0].get()), domains);
}

// ---- the binary and the sandbox --------------------------------------------------------------

// A validator of organisation 42 that logs in without TOTP; added to the shipped seed.
constexpr SeedAccount kPlainValidator{"plain-validator@example.test", "plain-validator-password",
                                      ""};

// Builds the seed in memory: the shipped file is loaded, one account is appended to its list and
// the whole is emitted as text again. The shipped accounts stay usable, and the file on disk is
// not changed. The new account gets no TOTP entry, which matches the empty seed in
// kPlainValidator.
std::string SuiteSeed() {
  YAML::Node seed = YAML::LoadFile(ZAVRIN_SANDBOX_SEED_FILE);
  YAML::Node account;
  account["email"] = kPlainValidator.email;
  account["password"] = kPlainValidator.password;
  account["roles"].push_back("validator");
  account["organizations"].push_back(kExampleOrgId);
  seed["accounts"].push_back(account);
  YAML::Emitter e;
  e << seed;
  // The emitter owns the buffer behind c_str(). The conversion to the returned std::string copies
  // it before the emitter is destroyed.
  return e.c_str();
}

// The trace lines of one request ("POST /path HTTP/1.1") that follow a "---> request" marker.
std::vector<std::string> TracedRequests(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  bool next = false;
  while (std::getline(in, line)) {
    // The flag is tested before it is updated, so it always speaks of the previous line. For the
    // lines "---> request", "POST /x HTTP/1.1", "Accept: a", the first only sets the flag, the
    // second is collected and clears it, and the third is passed over.
    if (next) out.push_back(line);
    next = line == "---> request";
  }
  return out;
}

// These paths are compared with the sandbox history character by character and also select the
// calls that fault rules apply to. The spelling of this one must therefore stay as the client
// sends it; a corrected spelling would match no request.
constexpr const char* kMatch = "/api/ServerCertificate/CheckMachingOrganization";
constexpr const char* kRequest = "/api/ServerCertificate/RequestServerCertificate";
constexpr const char* kReviews = "/api/OrganizationValidatorSSL/GetSSLReviewableTransactions";
constexpr const char* kApprove = "/api/OrganizationValidatorSSL/UpdateReviews";
constexpr const char* kTransactions = "/api/ServerCertificate/GetMyTransactions";
constexpr const char* kCertificate = "/api/Certificate/GetCertificate";
// One login is three requests: the token page, the login itself, and the page once more, now with
// the account's token in the Authorization header. In a whole run the requester takes history
// entries 0 to 2 and the validator 3 to 5, so the first certificate call is entry 6.
const std::vector<std::string> kLogin2FA = {"/", "/api/User/Login2FA", "/"};
const std::vector<std::string> kLoginPlain = {"/", "/api/User/Login", "/"};

// Joins request sequences in the order given, so that an expected history can be put together from
// login blocks and a tail of single calls.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Built while the program starts, from kLogin2FA. Objects of one source file are initialised in
// the order of their definitions, so this must stay below both kLogin2FA and Concat's other
// inputs. It holds 3 + 3 + 6 = 12 paths.
const std::vector<std::string> kWholeRun = Concat(
    {kLogin2FA, kLogin2FA, {kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate}});

// The "matching organizations" line for organisation 42 of the shipped seed.
const std::string kMatch42 =
    "INFO matching organizations organizations=\"[{ID:42 OrganizationName:Example "
    "OrganizationUnitName:IT "
    "State:Attica Locality:Athens Country:GR Dn:C=GR, ST=Attica, L=Athens, O=Example "
    "OrganizationNameLocalized:Example OrganizationUnitNameLocalized:IT StateLocalized:Attica "
    "LocalityLocalized:Athens OrganizationIdentifier:VATGR-123456789 IsBaseDomain:true "
    "JurisdictionCountry: "
    "JurisdictionState: JurisdictionLocality: BusinessCategory: Serial: "
    "GroupDomains:[example.test www.example.test mail.example.test]}]\"";

// `lines` with every notAfter time replaced by <T>.
std::vector<std::string> NotAfterMasked(std::vector<std::string> lines) {
  // The pattern takes times with or without fractional seconds and with either Z or a numeric
  // offset, so the expected lines do not depend on the time zone of the machine. It is static so
  // that the expression is compiled once.
  static const std::regex kNotAfter(R"(notAfter=\d{4}-\d{2}-\d{2}T[0-9:.]+(Z|[+-]\d{2}:\d{2}))");
  for (std::string& l : lines) l = std::regex_replace(l, kNotAfter, "notAfter=<T>");
  return lines;
}

// The two log lines that a successful login leaves. The dereference looks at the first character
// of the seed, so an empty text selects "without" and the pointer itself must not be null.
// NotAfterMasked rewrites only notAfter, so the exp=<T> form has to come out of LogLines already.
std::vector<std::string> LoginLines(const SeedAccount& a) {
  return {std::string("INFO Logged in ") + (*a.totp_seed ? "with" : "without") +
              " TOTP user=" + a.email,
          "INFO Token expires exp=<T>"};
}

// Fixture for single runs of the binary. A test prepares the shared sandbox with SetFault, starts
// the binary through GenCert, and then reads three sides of the result: the RunResult, the request
// history and the sandbox state. The static helpers below take the history as a value, so a test
// can fetch it once and look up many entries.
class GenCertTest : public SandboxRunTest {
 protected:
  // The seed text is passed here because the tests without TOTP log in as kPlainValidator, an
  // account that only SuiteSeed adds.
  static void SetUpTestSuite() { StartSandbox({"", SuiteSeed()}); }
  static void TearDownTestSuite() { StopSandbox(); }

  // Credentials of a requester and a validator as options.
  static std::vector<std::string> Accounts(const SeedAccount& requester,
                                           const SeedAccount& validator) {
    // Tests change single slots of this vector, so its layout matters. With a requester seed, slot
    // 1 is the requester email, 3 the password, 5 the seed, 7 the validator email, 9 the password,
    // and 10 the joined validator seed option. Moving an option means changing those indexes too.
    std::vector<std::string> a = {"--requester-email", requester.email, "--requester-password",
                                  requester.password};
    // Without a seed the option is left out altogether, and the validator's slots move down by
    // two: the validator password is then in slot 7 instead of 9.
    if (*requester.totp_seed) a.insert(a.end(), {"--requester-totp-seed", requester.totp_seed});
    // The validator's seed is passed even when it is empty. Joining it with an equals sign keeps
    // name and value in one argument, "--validator-totp-seed=", so the empty value is plainly
    // given.
    a.insert(a.end(),
             {"--validator-email", validator.email, "--validator-password", validator.password,
              std::string("--validator-totp-seed=") + validator.totp_seed});
    return a;
  }

  // Runs `zavrin [global...] gen-cert <accounts> <args>`.
  RunResult GenCert(std::vector<std::string> args, const std::string& stdinText = "",
                    std::vector<std::string> global = {},
                    std::vector<std::string> accounts = Accounts(kRequester, kValidator)) {
    // The order of the arguments is part of the test: global options such as --debug stand before
    // the subcommand, the accounts and the test's own options after it.
    std::vector<std::string> argv = {zavrin_};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.push_back("gen-cert");
    argv.insert(argv.end(), accounts.begin(), accounts.end());
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env_;
    o.stdinText = stdinText;
    o.cwd = cwd_.path();
    // The namespace has to be written out: inside a fixture the plain name Run would find the
    // private member function of testing::Test first.
    RunResult r = e2e::Run(argv, o);
    // EXPECT is used because an ASSERT needs a function that returns void. The exit status is left
    // to the caller, since many tests want a failing run.
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // `zavrin gen-cert --stdin <accounts>` through a shell whose exec line ends in `redirect`.
  RunResult GenCertRedirected(const std::string& redirect, const std::string& stdinText) {
    // With sh -c, the first argument after the script becomes $0 and the rest $@, so the quoted
    // expansions pass every option through unchanged, including those with spaces. Only the
    // redirection is read as shell syntax: "</" gives exec "$0" "$@" </. Because of exec the
    // binary takes the shell's place, and the exit status is its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                     zavrin_, "gen-cert", "--stdin"};
    for (const std::string& a : Accounts(kRequester, kValidator)) argv.push_back(a);
    RunOptions o;
    o.env = env_;
    o.stdinText = stdinText;
    o.cwd = cwd_.path();
    return e2e::Run(argv, o);
  }

  static std::vector<std::string> Paths(const json& history) {
    std::vector<std::string> out;
    for (const json& e : history) out.push_back(e["path"]);
    return out;
  }
  // Finds the request number nth, counted from 0, among those to one path. The counter goes down
  // only on a matching path, because the second operand is not evaluated otherwise: with nth = 1
  // the first match compares 1 and leaves 0, and the second match is returned. If there is none,
  // the test is marked as failed and an empty object comes back, for which Field says "<absent>".
  static json Entry(const json& history, const std::string& path, int nth = 0) {
    for (const json& e : history) {
      if (e["path"] == path && nth-- == 0) return e;
    }
    ADD_FAILURE() << "no request to " << path;
    return json::object();
  }
  // The marker keeps a form field that was not sent apart from one sent empty. Tests also use it
  // as an expected value, as for organizationDN on types other than OV.
  static std::string Field(const json& entry, const std::string& name) {
    if (!entry.contains("fields") || !entry["fields"].contains(name)) return "<absent>";
    return entry["fields"][name];
  }
  // As with Field, a header that was not sent reads "<absent>" and one sent without a value reads
  // as the empty string.
  static std::string Hdr(const json& entry, const std::string& name) {
    return Sandbox::Header(entry, name).value_or("<absent>");
  }
};

// ---- the whole run ---------------------------------------------------------------------------

TEST_F(GenCertTest, WholeRunWithTotpPrintsTheIssuedBundle) {
  const std::string csr = MakeCSRPem("example.test", {"www.example.test", "example.test"});
  RunResult r = GenCert({"--stdin"}, csr);
  ASSERT_EQ(r.status, 0) << r.err;

  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"www.example.test", "example.test"});
  json state = sandbox_->State();
  ASSERT_EQ(state["transactions"].size(), 1u);
  const json& tx = state["transactions"][0];
  const std::string id = tx["id"];
  EXPECT_EQ(tx["status"], "Approved");
  // Ties the printed leaf to the transaction recorded by the sandbox: a valid certificate from
  // some other transaction would pass the bundle check but not this one.
  EXPECT_EQ(testsupport::SerialHexOf(testsupport::ReadCertificates(r.out)[0].get()), tx["serial"]);

  // Every line on standard error is a log line; these and no others.
  std::vector<std::string> want = {"INFO No configuration file found",
                                   "INFO --domains empty, reading from CSR"};
  for (const auto& l : LoginLines(kRequester)) want.push_back(l);
  for (const auto& l : LoginLines(kValidator)) want.push_back(l);
  want.push_back(kMatch42);
  want.push_back("INFO Issued certificate serial=" +
                 testsupport::SerialHexOf(testsupport::ReadCertificates(r.out)[0].get()) +
                 " notAfter=<T> domains=\"[www.example.test example.test]\"");
  EXPECT_THAT(NotAfterMasked(LogLines(r.err)), ElementsAreArray(want)) << r.err;
  // Two opening lines, two for each login, the match and the issued certificate make 8. Counting
  // the raw line feeds against that number catches extra output that is not in the form of a log
  // line.
  EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), want.size())
      << r.err;

  json h = sandbox_->History();
  // This check is fatal because the code below addresses the history by fixed positions up to 11,
  // which exist only if all 12 requests were made in this order.
  ASSERT_THAT(Paths(h), ElementsAreArray(kWholeRun));

  // The two logins: JSON members in the order email, password, token.
  const std::regex login2fa(R"re(\{"email":"([^"]*)","password":"([^"]*)","token":"\d{6}"\})re");
  // Positions 1 and 4 are the login calls, the middle request of each block of three.
  for (int i : {1, 4}) {
    std::smatch m;
    // The body needs a variable of its own: the match results point into the searched string, so
    // it has to outlive the reads of m[1] and m[2].
    const std::string body = h[i]["body"];
    ASSERT_TRUE(std::regex_match(body, m, login2fa)) << body;
    EXPECT_EQ(m[1], i == 1 ? kRequester.email : kValidator.email);
    EXPECT_EQ(m[2], i == 1 ? kRequester.password : kValidator.password);
    EXPECT_EQ(Hdr(h[i], "Content-Type"), "application/json");
    EXPECT_NE(Hdr(h[i], "RequestVerificationToken"), "");
  }

  // Later calls carry the bare token of their own account and the session's anti-forgery token.
  const std::string requesterToken = Hdr(h[2], "Authorization");
  const std::string validatorToken = Hdr(h[5], "Authorization");
  // The whole value must be three parts joined by dots. A scheme word such as "Bearer " in front
  // would fail, because the pattern allows no space.
  EXPECT_TRUE(std::regex_match(requesterToken, std::regex(R"([\w-]+\.[\w-]+\.[\w-]+)")))
      << requesterToken;
  EXPECT_NE(requesterToken, validatorToken);
  for (size_t i = 6; i < h.size(); ++i) {
    // The run works with two sessions side by side: the validator lists and approves reviews, and
    // the requester makes the other four calls. Mixing up the two clients would show here as the
    // wrong token.
    const bool byValidator = h[i]["path"] == kReviews || h[i]["path"] == kApprove;
    SCOPED_TRACE(h[i]["path"].get<std::string>());
    EXPECT_EQ(Hdr(h[i], "Authorization"), byValidator ? validatorToken : requesterToken);
    EXPECT_NE(Hdr(h[i], "RequestVerificationToken"), "<absent>");
    EXPECT_THAT(Hdr(h[i], "Cookie"), HasSubstr("ZavrinSession="));
    EXPECT_EQ(h[i]["response"]["status"], 200);
  }

  EXPECT_EQ(h[6]["body"], R"([{"domain":"www.example.test"},{"domain":"example.test"}])");
  EXPECT_EQ(Hdr(h[6], "Content-Type"), "application/json");
  EXPECT_EQ(Hdr(h[6], "Accept"), "application/json");

  const json& req = h[7];
  EXPECT_THAT(Hdr(req, "Content-Type"), StartsWith("multipart/form-data; boundary="));
  // The form is compared as a whole, so an extra field fails the test as well as a missing one.
  // For the type DV this also shows that no organizationDN is sent.
  EXPECT_EQ(req["fields"],
            json({{"isManualCsr", "true"},
                  {"consentSameKey", "true"},
                  {"duration", "1"},
                  {"domains", R"([{"domain":"www.example.test"},{"domain":"example.test"}])"},
                  {"domainsString", R"([{"domain":"www.example.test"},{"domain":"example.test"}])"},
                  {"csr", csr},
                  {"transactionType", "DV"}}));

  // Compared as text because the order of the members is part of the check. A json object of this
  // library sorts its keys, so dumping one would put filterPostDTOs first.
  EXPECT_EQ(h[8]["body"], R"({"startIndex":0,"status":"Pending","filterPostDTOs":[]})");
  ASSERT_EQ(state["reviews"].size(), 1u);
  const json& entry = state["reviews"][0]["entries"][0];
  // The ids and values of the review are taken from the sandbox state, which shows that the client
  // hands back exactly what the list of pending reviews gave it.
  EXPECT_EQ(h[9]["fields"], json({{"isValid", "true"},
                                  {"informApplicant", "true"},
                                  {"reviewId", entry["reviewId"]},
                                  {"reviewMessage", "Auto Approval"},
                                  {"reviewValue", entry["reviewValue"]}}));
  EXPECT_EQ(entry["reviewedBy"], kValidator.email);
  // The list of transactions is asked for with an empty body, and the certificate is then fetched
  // by the id that the request call returned.
  EXPECT_EQ(h[10]["body"], "");
  EXPECT_EQ(h[11]["body"], json({{"id", id}}).dump());
}

TEST_F(GenCertTest, WholeRunWithoutTotp) {
  // The validator's TOTP option is given as the empty text: required, and it means no TOTP.
  const std::string csr = MakeCSRPem("example.test", {"example.test"});
  // This run also covers the CSR given as an option, with nothing on standard input. The
  // requester's seed option is missing altogether, while the validator's is present and empty;
  // both must lead to the plain login.
  RunResult r = GenCert({"--csr", csr}, "", {}, Accounts(kPlainRequester, kPlainValidator));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});

  std::vector<std::string> want = {"INFO No configuration file found",
                                   "INFO --domains empty, reading from CSR"};
  for (const auto& l : LoginLines(kPlainRequester)) want.push_back(l);
  for (const auto& l : LoginLines(kPlainValidator)) want.push_back(l);
  EXPECT_THAT(LogLines(r.err), testing::IsSupersetOf(want)) << r.err;
  // The two lines beyond the six in the expected list are the matching organizations and the
  // issued certificate, whose contents WholeRunWithTotpPrintsTheIssuedBundle checks.
  EXPECT_EQ(LogLines(r.err).size(), want.size() + 2) << r.err;

  json h = sandbox_->History();
  EXPECT_THAT(Paths(h), ElementsAreArray(Concat({kLoginPlain,
                                                 kLoginPlain,
                                                 {kMatch, kRequest, kReviews, kApprove,
                                                  kTransactions, kCertificate}})));
  // The plain login body has no token member at all, not an empty one, and it goes to a different
  // path than the login with TOTP.
  EXPECT_EQ(h[1]["body"],
            R"({"email":"plain-requester@example.test","password":"plain-requester-password"})");
  EXPECT_EQ(h[4]["body"],
            R"({"email":"plain-validator@example.test","password":"plain-validator-password"})");
}

TEST_F(GenCertTest, TotpSeedIsTrimmedAndCaseFolded) {
  std::vector<std::string> accounts = Accounts(kRequester, kValidator);
  // Slot 5 is the value after --requester-totp-seed. The surrounding space, the line feed and the
  // lower case letters must all be dealt with before the code is computed, or the sandbox would
  // refuse the login.
  accounts[5] = " jbswy3dpehpk3pxp\n";
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}), {}, accounts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(LogLines(r.err),
              testing::Contains("INFO Logged in with TOTP user=requester@example.test"));
}

TEST_F(GenCertTest, BundleIsWrittenExactlyAsReceived) {
  // No line feed is added, and the text is not checked.
  sandbox_->SetFault(Rule(kCertificate, {{"json", {{"pemBundle", "not a PEM\nbundle"}}}}));
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "not a PEM\nbundle");
}

TEST_F(GenCertTest, StandardStreamFailures) {
  // A CSR that cannot be read: standard input is a directory.
  RunResult r = GenCertRedirected("</", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ERROR failed to read CSR from stdin error=\"read /dev/stdin: Is a directory\"\n"));
  EXPECT_EQ(sandbox_->History().size(), 0u);

  // A bundle that cannot be written is a failure, not a success with nothing printed.
  r = GenCertRedirected(">/dev/full", MakeCSRPem("example.test", {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR failed to write certificate error=\"write /dev/stdout: No space left on device\"\n"));
}

// ---- where the domains come from -------------------------------------------------------------

TEST_F(GenCertTest, DomainList) {
  // One way of naming the domains. The expected list is checked in the request bodies and again in
  // the certificate, and fromCsr says whether the log must mention that the names were read from
  // the CSR.
  struct Case {
    const char* name;
    std::string csr;
    std::vector<std::string> args;  // after the CSR option
    std::vector<std::string> domains;
    bool fromCsr;
  };
  const std::vector<Case> cases = {
      {"common name among the names is not appended",
       MakeCSRPem("example.test", {"www.example.test", "example.test"}),
       {},
       {"www.example.test", "example.test"},
       true},
      {"common name appended last",
       MakeCSRPem("example.test", {"www.example.test"}),
       {},
       {"www.example.test", "example.test"},
       true},
      {"common name only", MakeCSRPem("www.example.test", {}), {}, {"www.example.test"}, true},
      {"names only",
       MakeCSRPem("", {"example.test", "www.example.test"}),
       {},
       {"example.test", "www.example.test"},
       true},
      {"given domains win; the CSR is not compared",
       MakeCSRPem("second.test", {"second.test"}),
       {"--domains", "example.test"},
       {"example.test"},
       false},
      {"given domains add up over commas and repeats",
       MakeCSRPem("second.test", {}),
       {"--domains", "www.example.test,example.test", "--domains=mail.example.test"},
       {"www.example.test", "example.test", "mail.example.test"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The history and the transactions would otherwise add up over the cases, and Entry would keep
    // finding the request of the first one.
    sandbox_->Reset();
    std::vector<std::string> args = {"--stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = GenCert(args, c.csr);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectIssuedBundle(r.out, sandbox_->root_ca(), c.domains);
    std::vector<std::string> lines = LogLines(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO --domains empty, reading from CSR"),
              c.fromCsr ? 1 : 0);

    json list = json::array();
    for (const std::string& d : c.domains) list.push_back({{"domain", d}});
    json h = sandbox_->History();
    EXPECT_EQ(Entry(h, kMatch)["body"], list.dump());
    // Entry returns a value. Binding it to a const reference keeps that temporary alive to the end
    // of the block.
    const json& req = Entry(h, kRequest);
    EXPECT_EQ(Field(req, "domains"), list.dump());
    EXPECT_EQ(Field(req, "domainsString"), list.dump());
    EXPECT_EQ(Field(req, "csr"), c.csr);
  }
}

TEST_F(GenCertTest, CommonNameComparedCaseSensitively) {
  // "Example.test" is not "example.test": it is appended, and the CA sees both.
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("Example.test", {"example.test"}));
  // The alternative names come first and the common name last. A comparison that ignored case
  // would have taken the two for equal and sent a list of one.
  EXPECT_EQ(Entry(sandbox_->History(), kMatch)["body"],
            R"([{"domain":"example.test"},{"domain":"Example.test"}])")
      << r.err;
}

TEST_F(GenCertTest, EmptyCsrNamesGiveAnEmptyListAndNoMatch) {
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("", {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The match call itself succeeded with no organization in its answer, so there is no cause to
  // print and the line ends in <nil>. Both logins have already been made by then.
  EXPECT_EQ(LogLines(r.err).back(), "ERROR failed to check matching organization error=<nil>")
      << r.err;
  json h = sandbox_->History();
  EXPECT_EQ(Paths(h).back(), kMatch);
  // A list without names is encoded as null, not as [].
  EXPECT_EQ(h.back()["body"], "null");
}

TEST_F(GenCertTest, OneLineCsrIsExpandedBeforeSending) {
  const std::string csr = MakeCSRPem("example.test", {"example.test"});
  std::string oneLine;
  // Each line feed becomes the two characters backslash and n, the form in which a PEM text fits
  // into one line of a configuration file or a shell variable.
  for (char ch : csr) oneLine += ch == '\n' ? std::string("\\n") : std::string(1, ch);

  // With --domains the text is only expanded and re-encoded: the CA gets the standard PEM.
  for (bool viaStdin : {false, true}) {
    SCOPED_TRACE(viaStdin ? "--stdin" : "--csr");
    sandbox_->Reset();
    RunResult r = viaStdin ? GenCert({"--stdin", "--domains", "example.test"}, oneLine)
                           : GenCert({"--csr", oneLine, "--domains", "example.test"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});
    // The CA must get the PEM with real line feeds, equal to the original byte for byte, whichever
    // way the one-line text came in.
    EXPECT_EQ(Field(Entry(sandbox_->History(), kRequest), "csr"), csr);
  }

  // Without --domains the names are read from the text as given, which is no PEM block.
  sandbox_->Reset();
  // Reading the names happens before the expansion and before the logins. That is why the same
  // text which works with --domains fails here, and why the sandbox sees no request.
  RunResult r = GenCert({"--csr", oneLine});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogLines(r.err).back(),
            "ERROR failed to parse CSR to extract domains error=\"failed to decode PEM block "
            "containing CSR\"");
  EXPECT_TRUE(sandbox_->History().empty());
}

TEST_F(GenCertTest, CsrIsReencodedBeforeSending) {
  // Text around the block, CRLF line ends and a second block do not reach the CA.
  const std::string csr = MakeCSRPem("example.test", {"example.test"});
  std::string crlf;
  for (char ch : csr) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The names are taken from the first block too: the certificate is for example.test alone, and
  // second.test from the block behind it appears nowhere.
  RunResult r = GenCert({"--stdin"},
                        "a note before the request\n" + crlf + "\n" + MakeCSRPem("second.test", {}));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});
  EXPECT_EQ(Field(Entry(sandbox_->History(), kRequest), "csr"), csr);
}

// ---- the request form, the approval and the high-risk check ------------------------------------

TEST_F(GenCertTest, TransactionTypeOVSendsTheOrganizationDN) {
  struct Case {
    std::string type, dn;
  };
  // The choice depends on the exact text "OV". The lower case "ov" is passed on unchanged as the
  // transaction type but gets no organization, the same as "EV". The expected text is put together
  // from the organization that the match call returned, starting with its id, 42.
  for (const Case& c :
       std::vector<Case>{{"OV", "OrganizationId:42&C:GR&ST:Attica&L:Athens&O:Example"},
                         {"ov", "<absent>"},
                         {"EV", "<absent>"}}) {
    SCOPED_TRACE(c.type);
    sandbox_->Reset();
    RunResult r = GenCert({"--stdin", "-t", c.type}, MakeCSRPem("example.test", {}));
    ASSERT_EQ(r.status, 0) << r.err;
    const json& req = Entry(sandbox_->History(), kRequest);
    EXPECT_EQ(Field(req, "transactionType"), c.type);
    EXPECT_EQ(Field(req, "organizationDN"), c.dn);
    EXPECT_EQ(sandbox_->State()["transactions"][0]["transactionType"], c.type);
  }
}

TEST_F(GenCertTest, FirstMatchingOrganizationIsUsed) {
  // The CA lists organisation 43 before 42: the request is made for 43.
  sandbox_->SetFault({{"rules",
                       {{{"path", kMatch},
                         {"json",
                          {{{"id", "43"},
                            {"organizationName", "Second Example Ltd"},
                            {"country", "GR"},
                            {"state", "Central Macedonia"},
                            {"locality", "Thessaloniki"}},
                           {{"id", "42"},
                            {"organizationName", "Example"},
                            {"country", "GR"},
                            {"state", "Attica"},
                            {"locality", "Athens"}}}}}}}});
  // The type OV is needed for this test: the chosen organization is visible in the request only
  // through organizationDN.
  RunResult r = GenCert({"--stdin", "-t", "OV"}, MakeCSRPem("second.test", {}));
  EXPECT_EQ(Field(Entry(sandbox_->History(), kRequest), "organizationDN"),
            "OrganizationId:43&C:GR&ST:Central Macedonia&L:Thessaloniki&O:Second Example Ltd")
      << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GenCertTest, QuickModeSkipsTheTransactionList) {
  RunResult r = GenCert({"--stdin", "--quick"}, MakeCSRPem("example.test", {}));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});
  // The sequence is that of a whole run without kTransactions. As that call feeds the high-risk
  // check, quick mode goes without the check as well, which HighRiskCheck covers.
  EXPECT_THAT(Paths(sandbox_->History()),
              ElementsAreArray(Concat(
                  {kLogin2FA, kLogin2FA, {kMatch, kRequest, kReviews, kApprove, kCertificate}})));
}

TEST_F(GenCertTest, OnlyTheFirstReviewOfTheTransactionIsApproved) {
  // With this switch one transaction has two reviews. The test that follows covers the other
  // dimension, several entries inside one review: there all entries are approved, here the second
  // review stays untouched.
  sandbox_->SetFault({{"switches", {{"two_reviews", true}}}});
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
  ASSERT_EQ(r.status, 0) << r.err;
  json state = sandbox_->State();
  ASSERT_EQ(state["reviews"].size(), 2u);
  EXPECT_EQ(state["reviews"][0]["approved"], true);
  EXPECT_EQ(state["reviews"][1]["entries"][0]["reviewed"], false);
  json h = sandbox_->History();
  const std::vector<std::string> paths = Paths(h);
  // Fatal, because the lookup below speaks of the one approval call there is.
  ASSERT_EQ(std::count(paths.begin(), paths.end(), kApprove), 1);
  EXPECT_EQ(Field(Entry(h, kApprove), "reviewId"), state["reviews"][0]["entries"][0]["reviewId"]);
}

TEST_F(GenCertTest, EveryEntryOfTheReviewIsApprovedInOrder) {
  sandbox_->SetFault({{"switches", {{"review_entries", 3}}}});
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});
  json state = sandbox_->State();
  const json& entries = state["reviews"][0]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  json h = sandbox_->History();
  // The client sends one approval call per entry. Entry counts from 0, so call i is compared with
  // entry i, and approvals sent in another order would fail.
  for (int i = 0; i < 3; ++i) {
    const json& call = Entry(h, kApprove, i);
    EXPECT_EQ(Field(call, "reviewId"), entries[i]["reviewId"]);
    EXPECT_EQ(Field(call, "reviewValue"), entries[i]["reviewValue"]);
    EXPECT_EQ(entries[i]["approved"], true);
  }
}

TEST_F(GenCertTest, NoMatchingReviewApprovesNothingAndGoesOn) {
  // The transaction exists but its review is not listed. The run does not stop for that: it makes
  // no approval call and asks for the certificate all the same, and the sandbox refuses it with
  // 400 because the transaction was not approved.
  sandbox_->SetFault({{"switches", {{"omit_pending_review", true}}}});
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(LogLines(r.err).back(),
              StartsWith("ERROR failed to get certificate error=\"unexpected response "
                         "status code 400: "))
      << r.err;
  EXPECT_THAT(
      Paths(sandbox_->History()),
      ElementsAreArray(Concat(
          {kLogin2FA, kLogin2FA, {kMatch, kRequest, kReviews, kTransactions, kCertificate}})));
}

TEST_F(GenCertTest, HighRiskCheck) {
  // Where a run with a high-risk transaction ends. kStops means that the client itself gives up
  // after the list of transactions, kRefused that it went on and the CA's answer failed it, and
  // kIssued that it got its certificate.
  enum Outcome { kStops, kIssued, kRefused };
  struct Case {
    std::string status;
    bool quick;
    Outcome outcome;  // kStops at the high-risk check; else the run goes on to GetCertificate
  };
  // The sandbox releases the certificate of an approved transaction only; with any other status
  // the fetch is refused.
  for (const Case& c : std::vector<Case>{{"PENDING", false, kStops},
                                         {"Pending", false, kStops},
                                         {"pending", false, kStops},
                                         {"Approved", false, kIssued},
                                         {"Pending review", false, kRefused},
                                         {"PENDING", true, kRefused}}) {
    SCOPED_TRACE(c.status + (c.quick ? " quick" : ""));
    sandbox_->Reset();
    sandbox_->SetFault({{"switches", {{"high_risk", true}, {"high_risk_status", c.status}}}});
    std::vector<std::string> args = {"--stdin"};
    if (c.quick) args.push_back("--quick");
    RunResult r = GenCert(args, MakeCSRPem("example.test", {}));
    json state = sandbox_->State();
    ASSERT_EQ(state["transactions"].size(), 1u);
    const std::string id = state["transactions"][0]["id"];
    std::vector<std::string> paths = Paths(sandbox_->History());
    // One call in a normal run, none in quick mode, whatever the outcome.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), kTransactions), c.quick ? 0 : 1);
    switch (c.outcome) {
      case kStops:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(LogLines(r.err).back(),
                  "ERROR pending transaction is high risk transaction=" + id)
            << r.err;
        // The last request shows who ended the run: nothing was sent after the list of
        // transactions, so the refusal is the client's own.
        EXPECT_EQ(paths.back(), kTransactions);
        break;
      case kIssued:
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});
        EXPECT_EQ(paths.back(), kCertificate);
        break;
      case kRefused:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(LogLines(r.err).back(),
                    StartsWith("ERROR failed to get certificate error=\"unexpected response "
                               "status code 400: "))
            << r.err;
        EXPECT_EQ(paths.back(), kCertificate);
        break;
    }
  }
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(GenCertTest, CsrFailures) {
  // The frame is that of a proper CSR, so this text gets through the PEM step and fails in the
  // next one, when its contents are parsed.
  std::string garbage =
      "-----BEGIN CERTIFICATE REQUEST-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE REQUEST-----\n";
  // Used for a certificate followed by a valid CSR. The first block decides: the client does not
  // search on for a request behind a block of another type.
  const std::string rootPem = ReadFile(sandbox_->root_ca());
  struct Case {
    const char* name;
    std::string csr;
    std::vector<std::string> args;
    std::string line;  // the ERROR line, or its beginning when it ends in "..."
    std::vector<std::string> paths;
  };
  const std::string parse = "ERROR failed to parse CSR to extract domains error=";
  const std::string request = "ERROR failed to request certificate error=";
  // With --domains the CSR is not looked at until the request form is built. Both logins and the
  // match call have been made by then, and only the certificate request is missing.
  const std::vector<std::string> upToMatch = Concat({kLogin2FA, kLogin2FA, {kMatch}});
  const std::vector<Case> cases = {
      {"not PEM", "hello", {}, parse + "\"failed to decode PEM block containing CSR\"", {}},
      {"empty", "", {}, parse + "\"failed to decode PEM block containing CSR\"", {}},
      {"a certificate first",
       rootPem + MakeCSRPem("example.test", {}),
       {},
       parse + "\"failed to decode PEM block containing CSR\"",
       {}},
      {"not a request", garbage, {}, parse + "\"failed to parse CSR: ...", {}},
      {"bad signature",
       MakeCSRPem("example.test", {"example.test"}, true),
       {},
       parse + "\"CSR signature is invalid: ...",
       {}},
      // With --domains the CSR is first checked when the request is built; nothing is sent.
      {"not PEM, domains given",
       "hello",
       {"--domains", "example.test"},
       request + "\"failed to decode PEM block containing CSR\"",
       upToMatch},
      {"bad signature, domains given",
       MakeCSRPem("example.test", {}, true),
       {"--domains", "example.test"},
       request + "\"CSR signature is invalid: ...",
       upToMatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_->Reset();
    std::vector<std::string> args = {"--stdin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = GenCert(args, c.csr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(LogLines(r.err).empty());
    const std::string last = LogLines(r.err).back();
    // Three dots at the end of an expected line stand for a cause whose wording is not fixed. The
    // text before them must match, and the real line must be longer than the expected one, dots
    // included: with a beginning of 60 characters the expected line has 63, so the log line needs
    // at least 64.
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      EXPECT_THAT(last, StartsWith(c.line.substr(0, c.line.size() - 3))) << r.err;
      EXPECT_GT(last.size(), c.line.size()) << "no cause after the colon";
    } else {
      EXPECT_EQ(last, c.line) << r.err;
    }
    EXPECT_THAT(Paths(sandbox_->History()), ElementsAreArray(c.paths));
  }
}

// One failure of the run after the CSR was read: a sandbox fault, the CA's answer and the ERROR
// line.
struct Failure {
  const char* name;
  json fault;                         // the fault document (may be null)
  std::vector<std::string> accounts;  // empty: requester and validator with TOTP
  std::string line;                   // the ERROR line, or its beginning when it ends in "..."
  std::vector<std::string> paths;     // every path the sandbox received, in order
};

// Runs the table below against one CSR. Each case must give exit status 1, nothing on standard
// output, exactly one ERROR line as the last line, and exactly the listed requests. The list of
// paths is what shows how far the run got and that nothing was sent or tried again after the
// failure.
TEST_F(GenCertTest, RunFailures) {
  const std::string requester = "ERROR failed to create requester client error=";
  const std::string validator = "ERROR failed to create validator client error=";
  const std::string match = "ERROR failed to check matching organization error=";
  // Despite its name this is the whole base URL of the sandbox. Transport errors name the method
  // and the full address, as in "GET " followed by this text.
  const std::string port = sandbox_->base_url();
  // Puts the two successful logins in front, so that a case lists only the calls from the match
  // onward.
  const auto upTo = [](std::vector<std::string> calls) {
    return Concat({kLogin2FA, kLogin2FA, calls});
  };
  const json boom = {{"status", 500}, {"body", R"({"message":"boom"})"}};
  // The message as the log prints it: the value stands in quotes, so the quotes inside the JSON
  // body are escaped. Errors of the login and of the approval leave the body out and end after
  // "500: ".
  const std::string boomText = R"("unexpected response status code 500: {\"message\":\"boom\"}")";

  std::vector<std::string> wrongRequester = Accounts(kRequester, kValidator);
  // The slots are those laid out by Accounts: 3 and 9 are the passwords, 5 is the requester's
  // seed. The plain requester has no seed option, but its password is in slot 3 all the same.
  wrongRequester[3] = "wrong-password";
  std::vector<std::string> wrongPlainRequester = Accounts(kPlainRequester, kValidator);
  wrongPlainRequester[3] = "wrong-password";
  std::vector<std::string> badSeed = Accounts(kRequester, kValidator);
  badSeed[5] = "not base32!";
  std::vector<std::string> wrongValidator = Accounts(kRequester, kValidator);
  wrongValidator[9] = "wrong-password";
  std::vector<std::string> badValidatorSeed = Accounts(kRequester, kValidator);
  // Slot 10 holds name and value in one argument, so the whole option is replaced. The digit 1 is
  // not in the base32 alphabet, which has only 2 to 7 besides the letters.
  badValidatorSeed[10] = "--validator-totp-seed=1";

  std::string deepTables, deepBold;
  for (int i = 0; i < 100000; ++i) deepTables += "<table><tr><td>";
  for (int i = 0; i < 200000; ++i) deepBold += "<b>";
  // The cases follow the order of a run where possible. A seed that is not base32 leaves "/" as
  // the last path: the code is computed after the token page has arrived and before the login is
  // sent. A wrong password is found one step later, by the CA. The hint about what to check names
  // the TOTP seed and the clock only for accounts that use TOTP.
  const std::vector<Failure> cases = {
      {"requester login refused",
       nullptr,
       wrongRequester,
       requester + "\"unexpected response status code 401: \" user=requester@example.test "
                   "check=\"the password, the TOTP seed and this machine's clock\"",
       {"/", "/api/User/Login2FA"}},
      {"requester login without TOTP refused",
       nullptr,
       wrongPlainRequester,
       requester + "\"unexpected response status code 401: \" user=plain-requester@example.test "
                   "check=\"the password\"",
       {"/", "/api/User/Login"}},
      {"login answered 500 with a body",
       Rule("/api/User/Login2FA", boom),
       {},
       requester + "\"unexpected response status code 500: \"",
       {"/", "/api/User/Login2FA"}},
      {"login answered with an HTML page",
       {{"switches", {{"login_html", true}}}},
       {},
       requester + "\"token is malformed: token contains an invalid number of segments\"",
       {"/", "/api/User/Login2FA"}},
      {"token without expiry",
       {{"switches", {{"login_without_exp", true}}}},
       {},
       requester + "\"token has no expiry claim\"",
       {"/", "/api/User/Login2FA"}},
      {"requester TOTP seed not base32",
       nullptr,
       badSeed,
       requester + "\"Decoding of secret as base32 failed.\"",
       {"/"}},
      {"token page unreachable",
       Rule("/", {{"drop", true}}),
       {},
       requester + "\"GET " + port + ": ...",
       {"/"}},
      // A token that would split the header line is never sent.
      {"token page value with a line break",
       Rule("/", {{"times", 1},
                  {"content_type", "text/html"},
                  {"body", "<form><input name=\"__RequestVerificationToken\" "
                           "value=\"abc&#13;&#10;X-Injected: yes\"></form>"}}),
       {},
       requester + "\"POST " + port +
           "/api/User/Login2FA: invalid header field value for \\\"RequestVerificationToken\\\"\"",
       {"/"}},
      // A hostile token page is the first answer of a run: it fails the login with a clear
      // error and never takes the process down (the table nesting used to overflow the stack).
      {"token page of 100,000 nested table cells",
       Rule("/", {{"times", 1}, {"content_type", "text/html"}, {"body", deepTables}}),
       {},
       requester + "\"token page ...",
       {"/"}},
      {"token page of 200,000 nested <b>",
       Rule("/", {{"times", 1}, {"content_type", "text/html"}, {"body", deepBold}}),
       {},
       requester + "\"token page nests deeper than 1000 elements\"",
       {"/"}},
      {"validator login refused", nullptr, wrongValidator,
       validator + "\"unexpected response status code 401: \" user=validator@example.test "
                   "check=\"the password, the TOTP seed and this machine's clock\"",
       Concat({kLogin2FA, {"/", "/api/User/Login2FA"}})},
      {"validator TOTP seed not base32", nullptr, badValidatorSeed,
       validator + "\"Decoding of secret as base32 failed.\"", Concat({kLogin2FA, {"/"}})},
      {"no matching organization",
       {{"switches", {{"no_matching_organization", true}}}},
       {},
       match + "<nil>",
       upTo({kMatch})},
      {"match refused", Rule(kMatch, boom), {}, match + boomText, upTo({kMatch})},
      {"match answered as HTML",
       Rule(kMatch, {{"body", "<html>down</html>"}, {"content_type", "text/html"}}),
       {},
       match + "\"unexpected response content type: text/html (find request body in this errors "
               "`body` field)\"",
       upTo({kMatch})},
      {"match answered with JSON in capitals",
       Rule(kMatch, {{"body", "[]"}, {"content_type", "APPLICATION/JSON"}}),
       {},
       match + "\"unexpected response content type: APPLICATION/JSON (find request body in this "
               "errors `body` "
               "field)\"",
       upTo({kMatch})},
      {"match answer not JSON",
       Rule(kMatch, {{"body", "[{\"id\":"}}),
       {},
       match + "...",
       upTo({kMatch})},
      {"match answer of the wrong type",
       Rule(kMatch, {{"json", {{"id", "42"}}}}),
       {},
       match + "\"json: cannot unmarshal object into value of type []models.OrganizationResponse\"",
       upTo({kMatch})},
      {"match answer with a field of the wrong type",
       Rule(kMatch, {{"json", {{{"id", 42}}}}}),
       {},
       match + "\"json: cannot unmarshal number into struct field OrganizationResponse.id of type "
               "string\"",
       upTo({kMatch})},
      {"request refused",
       Rule(kRequest, {{"status", 400}, {"body", R"({"detail":"no"})"}}),
       {},
       R"(ERROR failed to request certificate error="unexpected response status code 400: {\"detail\":\"no\"}")",
       upTo({kMatch, kRequest})},
      {"pending reviews refused",
       Rule(kReviews, boom),
       {},
       "ERROR failed to get pending reviews error=" + boomText,
       upTo({kMatch, kRequest, kReviews})},
      {"pending reviews not JSON",
       Rule(kReviews, {{"body", "<html/>"}, {"content_type", "text/html"}}),
       {},
       "ERROR failed to get pending reviews error=\"unexpected response content type: text/html "
       "(find request body "
       "in this errors `body` field)\"",
       upTo({kMatch, kRequest, kReviews})},
      // The approval keeps no body in its error.
      {"approval refused",
       Rule(kApprove, boom),
       {},
       "ERROR failed to approve request error=\"unexpected response status code 500: \"",
       upTo({kMatch, kRequest, kReviews, kApprove})},
      // No Content-Type: JSON is assumed, and an empty body does not decode.
      {"transactions answered empty without content type",
       Rule(kTransactions, {{"content_type", nullptr}}),
       {},
       "ERROR failed to get transactions error=...",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions})},
      {"transactions refused",
       Rule(kTransactions, boom),
       {},
       "ERROR failed to get transactions error=" + boomText,
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions})},
      {"certificate refused",
       Rule(kCertificate, boom),
       {},
       "ERROR failed to get certificate error=" + boomText,
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
      {"certificate answered as HTML",
       Rule(kCertificate, {{"body", "<html>down</html>"}, {"content_type", "text/html"}}),
       {},
       "ERROR failed to get certificate error=\"unexpected response content type: text/html (find "
       "request body in "
       "this errors `body` field)\"",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
      // An answer that names no transaction or carries no bundle is a failure, never an empty
      // success.
      {"request answered with an empty transaction id",
       Rule(kRequest, {{"json", {{"id", ""}, {"requiresConsentKey", false}}}}),
       {},
       "ERROR failed to request certificate error=\"the CA sent no transaction id\"",
       upTo({kMatch, kRequest})},
      {"certificate answer without pemBundle",
       Rule(kCertificate, {{"json", json::object()}}),
       {},
       "ERROR failed to get certificate error=\"the CA sent no certificate bundle\"",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
      {"certificate answer with a null pemBundle",
       Rule(kCertificate, {{"json", {{"pemBundle", nullptr}}}}),
       {},
       "ERROR failed to get certificate error=\"the CA sent no certificate bundle\"",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
      {"certificate answer with an empty pemBundle",
       Rule(kCertificate, {{"json", {{"pemBundle", ""}}}}),
       {},
       "ERROR failed to get certificate error=\"the CA sent no certificate bundle\"",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
      // A dropped connection is a transport error of the call concerned.
      {"login dropped",
       Rule("/api/User/Login2FA", {{"drop", true}}),
       {},
       requester + "\"POST " + port + "/api/User/Login2FA: ...",
       {"/", "/api/User/Login2FA"}},
      {"match dropped",
       Rule(kMatch, {{"drop", true}}),
       {},
       match + "\"POST " + port + kMatch + ": ...",
       upTo({kMatch})},
      {"approval dropped",
       Rule(kApprove, {{"drop", true}}),
       {},
       "ERROR failed to approve request error=\"POST " + port + kApprove + ": ...",
       upTo({kMatch, kRequest, kReviews, kApprove})},
      {"transactions dropped",
       Rule(kTransactions, {{"drop", true}}),
       {},
       "ERROR failed to get transactions error=\"POST " + port + kTransactions + ": ...",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions})},
      {"certificate dropped",
       Rule(kCertificate, {{"drop", true}}),
       {},
       "ERROR failed to get certificate error=\"POST " + port + kCertificate + ": ...",
       upTo({kMatch, kRequest, kReviews, kApprove, kTransactions, kCertificate})},
  };
  const std::string csr = MakeCSRPem("example.test", {"example.test"});
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the cases without a fault too: they set nothing, so a fault left from the case
    // before would still apply to them.
    sandbox_->Reset();
    if (!c.fault.is_null()) sandbox_->SetFault(c.fault);
    RunResult r =
        c.accounts.empty() ? GenCert({"--stdin"}, csr) : GenCert({"--stdin"}, csr, {}, c.accounts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a beginning. Counting the lines, not only reading the last,
    // makes sure that one failure is reported once and not again at a higher level.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("ERROR", 0) == 0; }),
              1)
        << r.err;
    const std::string& last = lines.back();
    // The same three-dot rule as in CsrFailures.
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0) {
      EXPECT_THAT(last, StartsWith(c.line.substr(0, c.line.size() - 3))) << r.err;
      EXPECT_GT(last.size(), c.line.size()) << "no cause after the colon";
    } else {
      EXPECT_EQ(last, c.line) << r.err;
    }
    // A login refused at the first account, for example, must leave two requests and no attempt
    // for the validator.
    EXPECT_THAT(Paths(sandbox_->History()), ElementsAreArray(c.paths));
  }
}

// A fault rule with a body and "content_type": null answers with an empty Content-Type, which the
// client reads as none: the body decodes as the assumed JSON, then the content-type check fails.
TEST_F(GenCertTest, MatchAnsweredWithoutContentTypeFailsTheContentTypeCheck) {
  // The body has to be valid JSON here. An empty one would fail earlier, when it is decoded, as in
  // the case of the transactions answered without a content type.
  sandbox_->SetFault(Rule(kMatch, {{"body", "[]"}, {"content_type", nullptr}}));
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The content type is printed as received, which is empty, so two spaces stand between the colon
  // and the bracket.
  EXPECT_EQ(LogLines(r.err).back(),
            "ERROR failed to check matching organization error=\"unexpected response content type: "
            " (find request "
            "body in this errors `body` field)\"")
      << r.err;
}

// ---- the debug trace and the trust store --------------------------------------------------------

TEST_F(GenCertTest, DebugTraceShowsLaterCallsAndNoSecret) {
  // The option is global and therefore goes in front of the subcommand.
  RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {"example.test"}), {"--debug"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectIssuedBundle(r.out, sandbox_->root_ca(), {"example.test"});

  // The login exchanges are not traced; every call after them is, in order.
  EXPECT_THAT(TracedRequests(r.err), ElementsAre(std::string("POST ") + kMatch + " HTTP/1.1",
                                                 std::string("POST ") + kRequest + " HTTP/1.1",
                                                 std::string("POST ") + kReviews + " HTTP/1.1",
                                                 std::string("POST ") + kApprove + " HTTP/1.1",
                                                 std::string("POST ") + kTransactions + " HTTP/1.1",
                                                 std::string("POST ") + kCertificate + " HTTP/1.1"))
      << r.err;
  // This beginning also covers /api/User/Login2FA, so neither form of the login may appear
  // anywhere in the output.
  EXPECT_THAT(r.err, Not(HasSubstr("/api/User/Login")));
  // --debug adds no log lines.
  EXPECT_EQ(LogLines(r.err).size(), 8u) << r.err;

  // The list starts with the secrets known beforehand. Those that arise during the run are then
  // collected from the history, which holds the values as the sandbox received them, before any
  // masking by the client.
  std::vector<std::string> secrets = {kRequester.password, kRequester.totp_seed,
                                      kValidator.password, kValidator.totp_seed};
  for (const json& e : sandbox_->History()) {
    for (const char* name : {"Authorization", "RequestVerificationToken"}) {
      // Empty values must stay out of the list: every text contains the empty string, so one of
      // them would fail the search below on any output.
      if (auto v = Sandbox::Header(e, name); v && !v->empty()) secrets.push_back(*v);
    }
    if (auto cookies = Sandbox::Header(e, "Cookie")) {
      std::istringstream in(*cookies);
      std::string pair;
      // A Cookie header such as "a=1; b=2" is split at the semicolons, and of each pair only the
      // part after the first equals sign is kept. The name is no secret and may appear in the
      // trace.
      while (std::getline(in, pair, ';')) {
        size_t eq = pair.find('=');
        if (eq != std::string::npos && eq + 1 < pair.size()) secrets.push_back(pair.substr(eq + 1));
      }
    }
    std::smatch m;
    const std::string body = e["body"];
    // The one-time code is taken from the login body together with its quotes. Six bare digits
    // could also turn up by chance in a time or an id and fail the test for no reason. The raw
    // string has a delimiter of its own because the pattern contains a bracket followed by a
    // quote.
    if (std::regex_search(body, m, std::regex(R"re("token":"(\d{6})")re")))
      secrets.push_back("\"" + m[1].str() + "\"");
  }
  // Four secrets are fixed, so more than 8 means that at least five came from the history. Without
  // this check, a change in the form of the history could leave the search with almost nothing to
  // look for.
  ASSERT_GT(secrets.size(), 8u);
  for (const std::string& s : secrets) EXPECT_THAT(r.err, Not(HasSubstr(s)));
  // The certificate's revocation code would let a reader of the trace revoke it.
  EXPECT_THAT(r.err, HasSubstr(R"("revocationCode":"<masked>")"));
}

TEST_F(GenCertTest, UntrustedSandboxRootIsRefused) {
  TempDir dir;
  const std::string other = dir.Write("other-root.pem", testsupport::MakeRootPem("Other Root CA"));
  // The first round trusts only a foreign root, the second names no trust file at all. Neither may
  // make the client accept the sandbox.
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "SSL_CERT_FILE unset" : "SSL_CERT_FILE of another CA");
    sandbox_->Reset();
    if (unset) {
      env_.erase("SSL_CERT_FILE");
    } else {
      env_["SSL_CERT_FILE"] = other;
    }
    RunResult r = GenCert({"--stdin"}, MakeCSRPem("example.test", {}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty());
    // The failure comes with the very first request, the token page of the requester's login.
    EXPECT_THAT(lines.back(), StartsWith("ERROR failed to create requester client error=\"GET " +
                                         sandbox_->base_url() + ": "));
    // The TLS library's reason for the refused peer (its wording depends on the TLS backend).
    EXPECT_THAT(lines.back(), HasSubstr("certificate"));
    // The client breaks off during the TLS handshake, before it sends an HTTP request, so no
    // credentials have left it and the sandbox has nothing to record.
    EXPECT_TRUE(sandbox_->History().empty()) << sandbox_->History().dump();
  }
}

}  // namespace
}  // namespace zavrin::e2e
