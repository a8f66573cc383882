// End-to-end tests of `zavrin gen-cert smime` against zavrin-sandbox over HTTPS on 127.0.0.1: both
// modes with each output type (what was written is read back with OpenSSL), the organisation id
// autodiscovery, the CA's refusals, the pickup password, every failure of the run handler and of
// the output writer, and no secret in any output with --debug.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/sandbox_run.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// API-key runs without an organisation id ask this path for their listing. kDiscovery spells out
// the same path inside its log line, so the two have to change together.
constexpr const char* kEnterprises = "/cm/v1/admin/enterprises";
constexpr const char* kBulkZip = "/cm/v1/bulk/create/smime";
// This key is used where the sandbox's accounts must not matter: the runs that carry it either
// stop before sending anything, meet a fault rule in place of the real answer, or talk to an
// address where nothing answers.
constexpr const char* kKey = "smime-test-api-key";
constexpr const char* kNoFile = "INFO No configuration file found";
constexpr const char* kAPIKeyMode = "INFO Using API-key mode for S/MIME bulk issuance";
constexpr const char* kDiscovery =
    "INFO No organization id provided; attempting autodiscovery via /cm/v1/admin/enterprises";
constexpr const char* kGenerated = "INFO Generated random pickup password";
// API keys of sandbox/seed.yaml.
constexpr const char* kKeyTwoOrgs = "sandbox-api-key-0123456789abcdef";
// Autodiscovery with this key finds the single id 42, so the tests can run it with or without
// --organization-id.
constexpr const char* kKeyOneOrg = "sandbox-api-key-one-org-0123456789";
constexpr const char* kKeyNoOrg = "sandbox-api-key-no-org-0123456789";
// Its listing repeats one id, which autodiscovery must count once: AutodiscoveryWithTheSeedKeys
// expects 43 and a successful run.
constexpr const char* kKeyDuplicates = "sandbox-api-key-duplicates-012345";
// The exact request order of a successful session run: three requests for the login, the
// organisation check, then the bulk calls. GetBulkCertificateEntries stands on both sides of the
// create call because the new entry is recognised by comparing the listing before with the one
// after; the last request then fetches that entry's certificates.
const std::vector<std::string> kSessionRun = {"/",
                                              "/api/User/Login2FA",
                                              "/",
                                              "/api/ServerCertificate/CheckMachingOrganization",
                                              "/api/OrganizationAdmin/GetBulkCertificateEntries",
                                              "/api/OrganizationAdmin/CreateBulkCertificatesSMIME",
                                              "/api/OrganizationAdmin/GetBulkCertificateEntries",
                                              "/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry"};

// ---- reading back what was written -----------------------------------------------------------

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields "" just as an empty one does. Callers therefore compare
  // with content that is not empty, such as "earlier" or a password pattern, so that a missing
  // file fails the check.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows symlinks, and returns 0 when the path cannot be examined, so a missing file fails a
// comparison with 0600 or 0644. The mask drops the file type bits: a regular file's 0100600
// becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The rfc822Name entries of a certificate's subjectAltName.
std::vector<std::string> EmailsOf(X509* cert) {
  std::vector<std::string> out;
  // The result is null when the certificate has no subjectAltName, which the loop condition tests
  // before it asks for the count. Otherwise the list belongs to this function and is freed below,
  // after the addresses have been copied out.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_EMAIL) {
      // The string is built from pointer and length because an ASN.1 string is counted; relying on
      // a terminating NUL would hide one embedded in the address.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.rfc822Name)),
                       static_cast<size_t>(ASN1_STRING_length(n->d.rfc822Name)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Runs the openssl command line tool; returns its standard output ("" and a failure if it fails).
std::string OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  RunResult r = e2e::Run(args, o);
  // After the insertion above args[1] is the openssl subcommand, such as "pkcs12", so the failure
  // message names it. Callers must therefore pass at least the subcommand.
  EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
  return r.status == 0 ? r.out : "";
}

// Checks that `pem` holds a certificate for `email` first and, when `withKey`, the private key of
// that certificate after it.
void ExpectCertificateFor(const std::string& pem, const std::string& email, bool withKey) {
  std::vector<tls::X509Ptr> certs = testsupport::ReadCertificates(pem);
  // A fatal assertion leaves this helper but not the test that called it. It is needed here
  // because certs[0] is read next.
  ASSERT_FALSE(certs.empty()) << pem;
  EXPECT_THAT(EmailsOf(certs[0].get()), ElementsAre(email));
  // Works in both directions: a key that is missing and a key that should not be there both fail.
  // This is what shows that an answer to a CSR carries no private key.
  EXPECT_EQ(pem.find("PRIVATE KEY") != std::string::npos, withKey) << pem;
  if (!withKey) return;
  tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The PEM reader skips blocks that are not private keys, so the certificate in front of the key
  // does no harm and the same text serves both reads.
  tls::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key) << "no readable unencrypted key";
  // Compares the key with the public key inside the certificate; a readable key that belongs to
  // another certificate would pass the check above and fail here.
  EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
}

// The PKCS#12 file at `path` opened by openssl with the password file beside it: its certificate
// is for `email` and its key belongs to it. Both files are readable by their owner alone.
void ExpectPKCS12For(const std::string& path, const std::string& email) {
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".password"), 0600u);
  // The whole file has to match: 16 characters of the URL-safe Base64 alphabet and one line feed,
  // 17 bytes in total. Tests that search outputs for the password cut it to those 16 characters.
  EXPECT_TRUE(std::regex_match(ReadFile(path + ".password"), std::regex("[A-Za-z0-9_-]{16}\n")));
  // With "file:" openssl takes the first line as the password, so the closing line feed is not
  // part of it. -nodes leaves the key unencrypted, which gives it the plain "PRIVATE KEY" label
  // that the block lookup below needs.
  std::string pem = OpenSSL({"pkcs12", "-in", path, "-passin", "file:" + path + ".password", "-nodes"});
  // openssl prints bag attributes around the blocks; the first certificate and the key count.
  auto block = [&](const std::string& type) {
    // If the type does not occur, begin is npos, the search for the end marker fails as well, and
    // the result is "". An absent certificate then shows up in ExpectCertificateFor as an empty
    // list. The length stop + end.size() - begin keeps the END line with its line feed, so two
    // blocks can be joined directly.
    const size_t begin = pem.find("-----BEGIN " + type + "-----");
    const std::string end = "-----END " + type + "-----\n";
    const size_t stop = pem.find(end, begin);
    return begin == std::string::npos || stop == std::string::npos ? "" : pem.substr(begin, stop + end.size() - begin);
  };
  ExpectCertificateFor(block("CERTIFICATE") + block("PRIVATE KEY"), email, true);
}

// The PKCS#7 DER file at `path` read by openssl: its certificates include one for `email`.
void ExpectPKCS7For(const std::string& path, const std::string& email) {
  // A PKCS#7 file holds certificates and no private key, so it is expected to be readable by
  // everyone, unlike the 0600 of PKCS#12 files, archives and password files.
  EXPECT_EQ(ModeOf(path), 0644u);
  std::string pem = OpenSSL({"pkcs7", "-inform", "DER", "-in", path, "-print_certs"});
  bool found = false;
  // The comparison is with a list of exactly one address. Issuer certificates without an address
  // give an empty list and do not match, so the position of the user's certificate in the file
  // does not matter here.
  for (const tls::X509Ptr& c : testsupport::ReadCertificates(pem)) found |= EmailsOf(c.get()) == std::vector{email};
  EXPECT_TRUE(found) << pem;
}

// The members of the ZIP archive at `path`: name to content.
std::map<std::string, std::string> ZipMembers(const std::string& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  // Opening read-only makes libzip refuse a file that is missing or is no archive, instead of
  // preparing a new one. The failure is recorded without ending the test, and the empty map
  // returned then fails the caller's own checks.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!za) {
    ADD_FAILURE() << path << " is no ZIP archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  // Releases the archive without writing anything back. The names and contents were copied into
  // the map before, since libzip's name pointers do not outlive the archive.
  zip_discard(za);
  return out;
}

// A CSR of a fresh key for `email`, as PEM text.
std::string MakeCSR(const std::string& email) {
  // The private key is freed on return, and just the request leaves this function. A run given
  // this CSR can thus return a certificate but no key, which is why the CSR tests pass withKey as
  // false.
  tls::EvpPkeyPtr key = testsupport::NewECKey();
  return testsupport::PemOf(
      testsupport::MakeRequest(key.get(), {.commonName = email, .subjectAltName = "email:" + email}).get());
}

// Fixture for runs of `gen-cert smime`. One sandbox serves the whole suite, so faults, hooks and
// request history live on the server side between runs; tests that make several runs call Reset()
// or ClearHistory() before checking Paths() again. The exact lists expected from Files() also
// require a working directory that holds nothing but what the test itself put there.
class SmimeTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  // `zavrin gen-cert smime <args>`.
  RunResult Smime(std::vector<std::string> args, std::vector<std::string> global = {}) {
    // Options in `global` go before the subcommand, which is where "-d" is passed; `args` follow
    // "gen-cert smime".
    std::vector<std::string> argv = global;
    argv.insert(argv.end(), {"gen-cert", "smime"});
    argv.insert(argv.end(), args.begin(), args.end());
    return Zavrin(argv);
  }
  // The administrator's login as options (session mode).
  static std::vector<std::string> Admin(std::vector<std::string> more = {}) {
    // `more` goes after the login options, so a test can repeat an option to override it.
    // SessionModeFailuresAfterTheLogin does so with --requester-password and relies on the later
    // value being the one used.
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
  // The members of every later API-key archive (the sandbox's S/MIME hooks).
  static void Archive(const json& members) { Hooks({{"archive", members}}); }
  // Sends the document to the sandbox's management address, not to the API the binary talks to.
  // The assertion ends this helper alone: if the hook is refused the test is marked failed but
  // still goes on to its run.
  static void Hooks(const json& doc) {
    httplib::Client mgmt(sandbox_->mgmt_url());
    auto res = mgmt.Post("/smime/hooks", doc.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }
  // The session-mode bulk entries with the CSV records the sandbox read.
  static json Entries() {
    httplib::Client mgmt(sandbox_->mgmt_url());
    auto res = mgmt.Get("/smime/entries");
    EXPECT_TRUE(res && res->status == 200);
    // Without an answer the result is an empty array, so a caller that checks the size first stops
    // there instead of reading a missing entry.
    return res ? json::parse(res->body) : json::array();
  }
  std::string InCwd(const std::string& name) const { return cwd_.path() + "/" + name; }
  // The names in the working directory.
  std::vector<std::string> Files() const {
    // Lists names without descending into subdirectories; a directory appears by its own name. The
    // result is sorted because directory iteration has no defined order and the tests compare with
    // exact sequences, for example "smime.p12" before "smime.p12.password".
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(cwd_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- checks before any request ----------------------------------------------------------------

TEST_F(SmimeTest, WithoutEmailNothingIsAsked) {
  // The three argument sets stand for API-key mode, session mode and neither. The exact two log
  // lines show that the address check comes before the choice of mode, since the "Using API-key
  // mode" line is absent even with a key.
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
  // Three ways to end up without credentials: a key of white space counts as no key, the second
  // run lacks the TOTP seed, and in the third a password of one space counts as missing. All three
  // get the same message, and nothing is sent.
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

  // The history is cleared so that Paths() below shows the requests of the next run alone.
  sandbox_->ClearHistory();
  r = Smime(Admin({"--email", "no-at-sign.example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err).back(),
              Eq("ERROR Invalid email address provided. address=no-at-sign.example.test"));
  // The three login requests show that a malformed address is noticed after the login and before
  // the organisation check, so this mistake still costs a full sign-in.
  EXPECT_THAT(Paths(), ElementsAre("/", "/api/User/Login2FA", "/")) << "after the login";

  for (const char* email : {"a@unknown.test", "trailing@"}) {
    sandbox_->ClearHistory();
    r = Smime(Admin({"--email", email}));
    EXPECT_EQ(r.status, 1);
    const std::string domain = std::string(email).substr(std::string(email).find('@') + 1);
    const std::vector<std::string> lines = LogLines(r.err);
    // Guards lines.size() - 2 below, which would wrap around for fewer than two lines.
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "INFO Email Domain: domain=[" + domain + "]");
    EXPECT_EQ(lines.back(), "ERROR failed to check matching organization error=<nil>");
  }

  // The type check comes after the organisation check and before any bulk call.
  sandbox_->ClearHistory();
  // The capital E is the point: certificate types are matched with their exact case, so
  // "Email_only" is not taken for "email_only".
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
  // An id counts only if it is a string with something other than white space in it. In the second
  // answer the blank string, the number 7 and the object without an id all drop out, which leaves
  // the same result as an empty list.
  const Case cases[] = {
      {"[]", none},
      {R"([{"organizationId":"  "},{"organizationId":7},{}])", none},
      {R"([{"organizationId":"42"},{"organizationId":"43"}])", several},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sandbox_->Reset();
    Enterprises(c.answer);
    // The bad type is a safety stop: a run that got past autodiscovery by mistake would fail on
    // the type check and not go on to request an archive.
    RunResult r = Smime(WithKey({"--email", "a@example.test", "-t", "bad-type"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kDiscovery, c.line));
    EXPECT_THAT(Paths(), ElementsAre(kEnterprises));
  }

  // Duplicates count once; the type check then stops the run before the archive request.
  sandbox_->Reset();
  // Ids are trimmed before they are compared: " 42 " and "42" become the same id and "" drops out,
  // leaving one. The type gets no such treatment, so "email_only " with its trailing space is
  // refused.
  Enterprises(R"([{"organizationId":" 42 "},{"organizationId":"42"},{"organizationId":""}])");
  RunResult r = Smime(WithKey({"--email", "a@example.test", "-t", "email_only "}));
  EXPECT_EQ(r.status, 1);
  // The generated-password line comes before the type error, so the pickup password is settled
  // before the request is checked.
  EXPECT_THAT(LogLines(r.err),
              ElementsAre(kNoFile, kAPIKeyMode, kDiscovery, "INFO Autodiscovered organization id organization_id=42",
                          kGenerated, "ERROR failed to request certificate error=\"invalid certificate type\""));
  EXPECT_THAT(Paths(), ElementsAre(kEnterprises));

  // A given organisation id needs no listing.
  sandbox_->Reset();
  // An empty type given explicitly is refused like an unknown one; the default applies only when
  // -t is left out.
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
  // The body goes to standard error as it came, outside the log format. The two offsets are
  // compared because LogLines would not show where the raw text stands relative to the error line.
  const size_t body = r.err.find("{\"error\":\"bad key\"}\n");
  const size_t line = r.err.find("ERROR failed to autodiscover organization id error=");
  ASSERT_NE(body, std::string::npos) << r.err;
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_LT(body, line);

  sandbox_->Reset();
  // No service is expected on port 1 of the loopback address, so the connection fails and there is
  // no body to print.
  env_["ZAVRIN_BASE_URL"] = "https://127.0.0.1:1";
  r = Smime(WithKey({"--email", "a@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(LogLines(r.err).back(), StartsWith("ERROR failed to autodiscover organization id error="));
  // Each line feed belongs to one log line, which proves that no stray empty line is printed when
  // there is no body.
  EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), LogLines(r.err).size());
}

TEST_F(SmimeTest, RefusedArchiveRequestsPrintTheBodyAndNoErrorLine) {
  // Two kinds of refusal: an error status with plain text, and a JSON document where an archive
  // was due. The mixed-case "Application/JSON" shows that the content type is recognised whatever
  // its case.
  for (const json& rule : {json{{"status", 403}, {"body", "not allowed for this key"}, {"content_type", "text/plain"}},
                           json{{"body", "{\"message\":\"queued\"}"}, {"content_type", "Application/JSON"}}}) {
    SCOPED_TRACE(rule.dump());
    sandbox_->Reset();
    sandbox_->SetFault(Rule(kBulkZip, rule));
    RunResult r = Smime(WithKey({"--email", "a@example.test", "--organization-id", "42"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(rule["body"].get<std::string>() + "\n"));
    // The exact list ends with the generated-password line, so the body is the sole explanation of
    // the failure; exit status 1 is what tells a script about it.
    EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kGenerated));
  }
}

// ---- session mode, each output type -----------------------------------------------------------

TEST_F(SmimeTest, SessionModePemPrintsTheCertificateAndTheKeyTheCAMade) {
  RunResult r = Smime(Admin({"--email", "alice@example.test", "--pickup-password", "given-pickup-pw"}));
  ASSERT_EQ(r.status, 0) << r.err;
  json entries = Entries();
  // Must hold before entries[0] is read. The reference taken from it points into the local
  // `entries`, which outlives its use.
  ASSERT_EQ(entries.size(), 1u);
  const json& cert = entries[0]["certificates"][0];
  ExpectCertificateFor(r.out, "alice@example.test", true);
  EXPECT_EQ(entries[0]["groupId"], kExampleOrgId);
  EXPECT_EQ(cert["pickupPasswordSet"], true);
  // No -t was given, so this is the default certificate type.
  EXPECT_EQ(cert["certType"], "email_only");
  EXPECT_THAT(Paths(), ::testing::ElementsAreArray(kSessionRun));
  // The expiry line is matched by its beginning because the time in it differs from run to run.
  EXPECT_THAT(LogLines(r.err),
              ElementsAre(kNoFile, "INFO Logged in with TOTP user=admin@example.test", StartsWith("INFO Token expires exp="),
                          "INFO Email Domain: domain=[example.test]", "INFO Using provided pickup password"));
  EXPECT_THAT(Files(), IsEmpty());

  // With a generated password too: the key is usable although nobody learnt the password.
  r = Smime(Admin({"--email", "alice@example.test"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectCertificateFor(r.out, "alice@example.test", true);
  EXPECT_THAT(Files(), IsEmpty());
}

TEST_F(SmimeTest, SessionModePemWithACSRPrintsTheCertificateAsTheCASentIt) {
  RunResult r = Smime(Admin({"--email", "alice@example.test", "--csr", MakeCSR("alice@example.test")}));
  ASSERT_EQ(r.status, 0) << r.err;
  // A copy, not a reference, because Entries() returns a temporary. The byte-for-byte comparison
  // below differs from API-key mode, where the PEM text is trimmed and closed with one line feed.
  const json cert = Entries()[0]["certificates"][0];
  EXPECT_EQ(r.out, cert["certificate"].get<std::string>()) << "byte for byte, no line feed added";
  ExpectCertificateFor(r.out, "alice@example.test", false);
}

TEST_F(SmimeTest, SessionModePemWithAPKCS12ThatDoesNotOpen) {
  // The pkcs12 text is well-formed Base64, so the run gets past decoding and fails when the bytes
  // are opened as PKCS#12. The malformed Base64 case is in SessionModeEntriesOfOtherShapes.
  sandbox_->SetFault(Rule("/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry",
                          {{"json", json::array({{{"id", "e1"}, {"certificate", "C"}, {"pkcs12", "bm90IGEgcGtjczEy"}}})}}));
  RunResult r = Smime(Admin({"--email", "alice@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(LogLines(r.err).back(), StartsWith("ERROR failed to decode pkcs12 data error="));
}

TEST_F(SmimeTest, SessionModePkcsWritesThePKCS12AndItsGeneratedPassword) {
  // "PKCS" in capitals shows that the output type is matched without regard to case. The friendly
  // name contains a comma and quotes, which would split or damage the CSV record sent to the CA if
  // they were not quoted properly.
  RunResult r = Smime(Admin({"--email", "alice@example.test", "--output-type", "PKCS", "--friendly-name", "Alice, \"A\"",
                             "--given-name", "Alice", "--sur-name", "Example", "-t", "natural_legal_lcp"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "smime.p12\n");
  EXPECT_THAT(Files(), ElementsAre("smime.p12", "smime.p12.password"));
  ExpectPKCS12For(InCwd("smime.p12"), "alice@example.test");
  const std::vector<std::string> lines = LogLines(r.err);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("INFO Email Domain: domain=[example.test]", kGenerated, "INFO Wrote PKCS file path=smime.p12",
                          "INFO Wrote pickup password file path=smime.p12.password"));
  // Cuts off the line feed. With it, the search below would look for the password followed by a
  // line break and could miss a leak in the middle of a line.
  const std::string password = ReadFile(InCwd("smime.p12.password")).substr(0, 16);
  EXPECT_THAT(r.err + r.out, Not(HasSubstr(password)));
  const json cert = Entries()[0]["certificates"][0];
  EXPECT_EQ(cert["friendlyName"], "Alice, \"A\"");
  EXPECT_EQ(cert["givenName"], "Alice");
  EXPECT_EQ(cert["surname"], "Example");
  EXPECT_EQ(cert["certType"], "natural_legal_lcp");
  EXPECT_EQ(cert["pickupPasswordSet"], true);
}

TEST_F(SmimeTest, SessionModeWithACSRWritesThePKCS7Text) {
  std::string csr = MakeCSR("bob@example.test");
  // Replaces each line feed by the two characters backslash and n, the form in which a CSR fits on
  // one line of a configuration or variable. The comparison with `csr` further down shows that the
  // binary turns them back.
  std::string oneLine = std::regex_replace(csr, std::regex("\n"), "\\n");
  // This run combines three things: the one-line CSR, a pickup password that must be dropped
  // because the CA makes no key to protect, and an output path whose surrounding spaces are
  // trimmed before use and before it is printed.
  RunResult r = Smime(Admin({"--email", "bob@example.test", "--csr", oneLine, "--pickup-password", "dropped-pw",
                             "--output-type", "pkcs", "--output-path", " bob.p7b "}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bob.p7b\n");
  EXPECT_THAT(Files(), ElementsAre("bob.p7b")) << "no password file: none was generated";
  const json cert = Entries()[0]["certificates"][0];
  EXPECT_EQ(cert["csr"], csr) << "the one-line CSR reaches the CA with its line feeds";
  EXPECT_EQ(cert["pickupPasswordSet"], false);
  EXPECT_THAT(LogLines(r.err), ::testing::Contains("INFO Pickup password is ignored when a CSR is provided"));
  // The CA's pkcs7 text (Base64 of the DER) is written as it stands.
  EXPECT_EQ(ModeOf(InCwd("bob.p7b")), 0644u);
  std::string der = OpenSSL({"base64", "-d", "-A", "-in", InCwd("bob.p7b")});
  // The temporary stream is destroyed at the end of the statement, so the bytes are on disk before
  // openssl reads them. The mode is then set explicitly because ExpectPKCS7For also checks for
  // 0644, which the umask could otherwise change.
  std::ofstream(InCwd("bob.der"), std::ios::binary) << der;
  ::chmod(InCwd("bob.der").c_str(), 0644);
  ExpectPKCS7For(InCwd("bob.der"), "bob@example.test");
}

TEST_F(SmimeTest, SessionModeZipBuildsAOneEntryArchive) {
  // The leading space in " zip" shows that the output type is trimmed.
  RunResult r = Smime(Admin({"--email", "carol@example.test", "--output-type", " zip"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "smime.zip\n");
  EXPECT_EQ(ModeOf(InCwd("smime.zip")), 0600u);
  auto members = ZipMembers(InCwd("smime.zip"));
  ASSERT_EQ(members.size(), 1u);
  ASSERT_EQ(members.begin()->first, "smime.p12");
  std::ofstream(InCwd("inner.p12"), std::ios::binary) << members.begin()->second;
  ::chmod(InCwd("inner.p12").c_str(), 0600);
  // ExpectPKCS12For looks for the password beside the PKCS#12 file, so the archive's password file
  // is copied to that name. copy_file carries the permission bits along, which keeps the 0600
  // check meaningful for the password.
  std::filesystem::copy_file(InCwd("smime.zip.password"), InCwd("inner.p12.password"));
  ExpectPKCS12For(InCwd("inner.p12"), "carol@example.test");
}

TEST_F(SmimeTest, SessionModeRequestFailure) {
  // With a second new entry in the listing the run cannot tell which one it asked for, so it must
  // stop and not guess. The empty directory shows that no password file is left behind either.
  Hooks({{"extra_entries", 1}});
  RunResult r = Smime(Admin({"--email", "alice@example.test", "--output-type", "pkcs"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(), "ERROR failed to request certificate error=\"unexpected number of new entries\"");
  EXPECT_THAT(Files(), IsEmpty());
}

// What the writer makes of a session-mode entry the CA answers otherwise (the single-entry
// answer replaced by a fault rule; the listings still find the one new entry).
TEST_F(SmimeTest, SessionModeEntriesOfOtherShapes) {
  struct Case {
    const char* what;
    json entry;
    std::string type;
    int status;
    std::string out;
    std::string lastLine;
  };
  // The order matters: the last case is the one that succeeds in writing smime.zip, which is read
  // after the loop. In "bm90!" the characters b, m, 9, 0 are positions 0 to 3, hence the error at
  // byte 4; the pkcs7 beside it is not used as a substitute. Values that are null, empty or not a
  // string, such as the number 5, count as absent.
  const std::vector<Case> cases = {
      {"no certificate yet", {{"id", "e1"}, {"certificate", ""}}, "pem", 0, "", "INFO Generated random pickup password"},
      {"pkcs12 not Base64", {{"id", "e1"}, {"pkcs12", "bm90!"}, {"pkcs7", "P7"}}, "pkcs", 1, "",
       "ERROR failed to decode pkcs12 data error=\"illegal base64 data at input byte 4\""},
      {"nothing to write", {{"id", "e1"}, {"certificate", "C"}, {"pkcs12", nullptr}, {"pkcs7", ""}}, "zip", 1, "",
       "ERROR no PKCS data available for output"},
      {"pkcs7 alone, zip", {{"id", "e1"}, {"pkcs12", 5}, {"pkcs7", "P7 text"}}, "zip", 0, "smime.zip\n",
       "INFO Wrote pickup password file path=smime.zip.password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox_->Reset();
    // Removes the file of an earlier case so that the archive examined after the loop is the last
    // run's own; a missing file is no error here.
    std::filesystem::remove(InCwd("smime.zip"));
    sandbox_->SetFault(Rule("/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry", {{"json", json::array({c.entry})}}));
    RunResult r = Smime(Admin({"--email", "alice@example.test", "--output-type", c.type}));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(LogLines(r.err).back(), c.lastLine);
  }
  auto members = ZipMembers(InCwd("smime.zip"));
  // The member is named after its content, smime.p7b and not smime.p12, and holds the CA's text
  // unchanged.
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"smime.p7b", "P7 text"}}));

  // A failed organisation check.
  sandbox_->Reset();
  sandbox_->SetFault(Rule("/api/ServerCertificate/CheckMachingOrganization", {{"status", 500}, {"body", "down"}}));
  RunResult r = Smime(Admin({"--email", "alice@example.test"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(),
            "ERROR failed to check matching organization error=\"unexpected response status code 500: down\"");
}

// ---- API-key mode, each output type ----------------------------------------------------------

TEST_F(SmimeTest, APIKeyModePemPrintsCertificateAndKeyFromThePKCS12) {
  RunResult r = Smime({"--api-key", kKeyOneOrg, "--email", "dave@example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectCertificateFor(r.out, "dave@example.test", true);
  EXPECT_THAT(LogLines(r.err), ElementsAre(kNoFile, kAPIKeyMode, kDiscovery,
                                           "INFO Autodiscovered organization id organization_id=42", kGenerated));
  EXPECT_THAT(Paths(), ElementsAre(kEnterprises, kBulkZip));
  EXPECT_THAT(Files(), IsEmpty()) << "pem writes no password file";

  // The PKCS#12 in the legacy ciphers opens too.
  Archive(json::array({{{"name", "user.PFX"}, {"kind", "p12_legacy"}}}));
  // The archive member is now user.PFX, so this run also covers the other extension of PKCS#12
  // files, written in capitals.
  r = Smime({"--api-key", kKeyOneOrg, "--email", "dave@example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectCertificateFor(r.out, "dave@example.test", true);
}

TEST_F(SmimeTest, APIKeyModeWithACSR) {
  const std::string csr = MakeCSR("erin@example.test");
  // pem: the archive's PEM member, trimmed, with one line feed.
  RunResult r = Smime({"--api-key", kKeyTwoOrgs, "--organization-id", "43", "--email", "erin@example.test", "--csr", csr});
  ASSERT_EQ(r.status, 0) << r.err;
  // The archive's PEM member holds three certificates and all of them are printed.
  // ExpectCertificateFor then requires the user's own to be the first.
  EXPECT_EQ(testsupport::ReadCertificates(r.out).size(), 3u) << r.out;
  ExpectCertificateFor(r.out, "erin@example.test", false);
  EXPECT_THAT(Paths(), ElementsAre(kBulkZip));

  // pkcs: the archive's PKCS#7 member, DER, readable by everyone.
  r = Smime({"--api-key", kKeyTwoOrgs, "--organization-id", "43", "--email", "erin@example.test", "--csr", csr,
             "--output-type", "pkcs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "smime.p7b\n");
  ExpectPKCS7For(InCwd("smime.p7b"), "erin@example.test");
  EXPECT_THAT(Files(), ElementsAre("smime.p7b"));
}

TEST_F(SmimeTest, APIKeyModePkcsAndZipWriteFilesBesideTheirPasswords) {
  // The directory is made beforehand because the writer does not create missing ones; the
  // "missing/cert.p12" run in the output failure test shows the error.
  std::filesystem::create_directory(InCwd("out"));
  // The tab and the space around the path are trimmed, while the path itself stays relative in the
  // line printed on standard output.
  RunResult r = Smime({"--api-key", kKeyOneOrg, "--email", "frank@example.test", "--output-type", "pkcs",
                       "--output-path", "\tout/frank.p12 "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "out/frank.p12\n");
  ExpectPKCS12For(InCwd("out/frank.p12"), "frank@example.test");

  r = Smime({"--api-key", kKeyOneOrg, "--email", "frank@example.test", "--output-type", "zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "smime.zip\n");
  EXPECT_EQ(ModeOf(InCwd("smime.zip")), 0600u);
  EXPECT_EQ(ModeOf(InCwd("smime.zip.password")), 0600u);
  auto members = ZipMembers(InCwd("smime.zip"));
  ASSERT_EQ(members.count("certificate.p12"), 1u) << "the CA's archive as it came";
  EXPECT_THAT(LogLines(r.err).back(), "INFO Wrote pickup password file path=smime.zip.password");
}

TEST_F(SmimeTest, AutodiscoveryWithTheSeedKeys) {
  struct Case {
    const char* key;
    std::string line;
  };
  const Case cases[] = {
      {kKeyNoOrg, "ERROR no organization ids available for this api key; provide an organization-id or run 'zavrin "
                  "--api-key ... org-ids'"},
      {kKeyTwoOrgs, "ERROR multiple organization ids available; provide an organization-id or run 'zavrin "
                    "--api-key ... org-ids' to list options"},
      {kKeyDuplicates, "INFO Autodiscovered organization id organization_id=43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    sandbox_->ClearHistory();
    RunResult r = Smime({"--email", "a@example.test", "--api-key", c.key, "--output-type", "pkcs"});
    // The expected status follows from the expected line: rfind("INFO", 0) == 0 means the text
    // starts with INFO, so the duplicates case must exit with 0 and the two ERROR cases with 1.
    EXPECT_EQ(r.status, c.line.rfind("INFO", 0) == 0 ? 0 : 1) << r.err;
    EXPECT_THAT(LogLines(r.err), ::testing::Contains(c.line));
  }
}

// ---- what bad input and broken archives get --------------------------------------------------

TEST_F(SmimeTest, BrokenArchivesFailTheExtraction) {
  struct Case {
    const char* what;
    json archive;       // the members, or null for a fault answer with `body`
    std::string body;
    std::string type;
    std::string line;
  };
  // Left without its closing quote on purpose: a case appends either the quote, when nothing more
  // is reported, or the beginning of the last parse error.
  const std::string noCert = "ERROR failed to extract certificate from zip error=\"no certificate found in zip";
  const std::string noPKCS = "ERROR failed to extract PKCS file from zip error=";
  // Some cases hold a usable member that must not rescue the run: later.pem after a PKCS#12 with
  // the wrong password, and user.pem after three big members. One big member alone is passed over
  // and ends in "no certificate found"; three together exceed the 64 MiB total and stop the
  // reading before user.pem counts.
  const std::vector<Case> cases = {
      {"wrong pickup password", json::array({{{"name", "cert.p12"}, {"kind", "p12_legacy"}, {"password", "other"}},
                                             {{"name", "later.pem"}, {"kind", "pem"}}}),
       "", "pem", "ERROR failed to extract certificate from zip error=\"failed to decode pkcs12 file \\\"cert.p12\\\" (wrong pickup password?): "},
      {"empty answer", nullptr, "", "pem", "ERROR failed to extract certificate from zip error=\"zip is empty\""},
      {"empty answer, pkcs", nullptr, "", "pkcs", "ERROR failed to extract PKCS file from zip error=\"zip is empty\""},
      {"empty answer, zip", nullptr, "", "zip", "ERROR no PKCS data available for output"},
      {"sign-in page, zip", nullptr, "<!DOCTYPE html><html><body><form>Sign in</form></body></html>", "zip",
       "ERROR failed to write zip path=smime.zip error=\"the answer is not a zip archive: Not a zip archive\""},
      {"not a ZIP", nullptr, "this is no archive", "pem", "ERROR failed to extract certificate from zip error="},
      {"not a ZIP, pkcs", nullptr, "this is no archive", "pkcs", noPKCS},
      {"directories only", json::array({{{"name", "out/"}, {"kind", "dir"}}, {{"name", "x.pem"}, {"kind", "dir_attr"}}}),
       "", "pem", noCert + "\""},
      {"directories only, pkcs", json::array({{{"name", "out/"}, {"kind", "dir"}}}), "", "pkcs",
       noPKCS + "\"no PKCS#12 or PKCS#7 file found in zip\""},
      {"oversized member", json::array({{{"name", "big.bin"}, {"kind", "big"}}}), "", "pem",
       noCert + " (last pkcs7 parse error: "},
      {"members past the archive's decompression total",
       json::array({{{"name", "a.bin"}, {"kind", "big"}}, {{"name", "b.bin"}, {"kind", "big"}},
                    {{"name", "c.bin"}, {"kind", "big"}}, {{"name", "user.pem"}, {"kind", "pem"}}}),
       "", "pem",
       "ERROR failed to extract certificate from zip error=\"zip refused: members decompress to more than 64 MiB in total\""},
      {"corrupt member", json::array({{{"name", "c.pem"}, {"kind", "corrupt"}}}), "", "pem", noCert + "\""},
      {"corrupt member, pkcs", json::array({{{"name", "c.p12"}, {"kind", "corrupt"}}}), "", "pkcs", noPKCS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox_->Reset();
    if (c.archive.is_null()) {
      // The sign-in page is sent as text/html and other bodies as application/zip, so the latter
      // fail because of their bytes and not because of their declared type.
      const bool page = c.body.rfind("<!DOCTYPE", 0) == 0;
      sandbox_->SetFault(Rule(kBulkZip, {{"body", c.body}, {"content_type", page ? "text/html" : "application/zip"}}));
    } else {
      Archive(c.archive);
    }
    // Both default output names are filled beforehand. The checks at the end of the loop then show
    // that a failed run neither overwrites nor empties an existing file and leaves no password
    // file.
    std::ofstream(InCwd("smime.p12")) << "earlier";
    std::ofstream(InCwd("smime.zip")) << "earlier";
    RunResult r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "a@example.test",
                         "--output-type", c.type});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Compared by its beginning because several expected lines stop where the wording of a parsing
    // library starts.
    EXPECT_THAT(LogLines(r.err).back(), StartsWith(c.line));
    EXPECT_THAT(Files(), ElementsAre("smime.p12", "smime.zip"));
    EXPECT_EQ(ReadFile(InCwd("smime.p12")), "earlier");
    EXPECT_EQ(ReadFile(InCwd("smime.zip")), "earlier");
  }
}

TEST_F(SmimeTest, OutputFailuresComeAfterTheRequestAndLeaveFilesAsTheyWere) {
  // An invalid type is only noticed once the certificate was requested.
  RunResult r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "a@example.test",
                       "--output-type", "der"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(), "ERROR invalid output type; use pem, pkcs, or zip output-type=der");
  EXPECT_THAT(Paths(), ElementsAre(kBulkZip));

  r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "a@example.test", "--output-type",
             "pkcs", "--output-path", "missing/cert.p12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(),
            "ERROR failed to write PKCS file path=missing/cert.p12 error=\"open missing/cert.p12: No such file or directory\"");
  EXPECT_EQ(r.out, "");

  // A read-only directory (root would write into it anyway: run the binary without that right).
  // Its existing file is written in place; nothing new can be created there.
  std::filesystem::create_directory(InCwd("ro"));
  // The file has to exist before the directory becomes read-only, since an ordinary user could not
  // create it afterwards.
  std::ofstream(InCwd("ro/smime.zip")) << "earlier";
  ::chmod(InCwd("ro").c_str(), 0555);
  std::vector<std::string> prefix;
  // Taking these two capabilities out of the bounding set means that the binary started by setpriv
  // does not get them although it runs as root, so the 0555 mode applies to it as to an ordinary
  // user.
  if (::geteuid() == 0) prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  auto intoReadOnly = [&](const std::string& path, std::vector<std::string> more) {
    std::vector<std::string> args = {"--api-key", kKeyOneOrg, "--organization-id", "42", "gen-cert", "smime",
                                     "--email", "a@example.test", "--output-type", "zip", "--output-path", path};
    args.insert(args.end(), more.begin(), more.end());
    return Zavrin(args, prefix);
  };
  r = intoReadOnly("ro/new.zip", {"--pickup-password", "given-pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(), "ERROR failed to write zip path=ro/new.zip error=\"open ro/new.zip: Permission denied\"");
  // No pickup password is given, so one is generated and needs a new file, which the directory
  // forbids. The archive itself could have been written; leaving it untouched avoids an archive
  // whose password nobody has.
  r = intoReadOnly("ro/smime.zip", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(LogLines(r.err).back(), "ERROR failed to write pickup password file path=ro/smime.zip.password "
                                    "error=\"open ro/smime.zip.password: Permission denied\"");
  EXPECT_EQ(ReadFile(InCwd("ro/smime.zip")), "earlier") << "neither file written";
  // With a given password no second file is needed, so the existing archive can be rewritten in
  // place. The directory's write permission is restored right after the run and before the checks,
  // so that the files in it can be removed again even if one fails.
  r = intoReadOnly("ro/smime.zip", {"--pickup-password", "given-pw"});
  ::chmod(InCwd("ro").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ZipMembers(InCwd("ro/smime.zip")).count("certificate.p12"), 1u);
  // Counts the directory entries: the archive alone, with no temporary file left over.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(InCwd("ro")), {}), 1);

  // An existing file is replaced whole and keeps its permission bits.
  std::ofstream(InCwd("smime.p12")) << "an earlier, longer content than any PKCS#12 the sandbox makes ..." << std::string(5000, '.');
  ::chmod(InCwd("smime.p12").c_str(), 0640);
  // The old content is over 5000 bytes, longer than the new archive, so a write that did not
  // truncate would leave a tail behind it. The mode stays at the 0640 set above, not the 0600 a
  // new file gets.
  r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "a@example.test", "--output-type", "pkcs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ModeOf(InCwd("smime.p12")), 0640u);
  std::string pem = OpenSSL({"pkcs12", "-in", InCwd("smime.p12"), "-passin", "file:" + InCwd("smime.p12.password"),
                             "-nokeys", "-clcerts"});
  EXPECT_THAT(pem, HasSubstr("BEGIN CERTIFICATE"));
}

// ---- how each kind of output path is written --------------------------------------------------

TEST_F(SmimeTest, OutputPathsAreWrittenTheWayEachNeeds) {
  namespace fs = std::filesystem;
  // Ends with --output-path and no value; `run` appends the path, so it has to stay the last
  // element.
  const std::vector<std::string> pkcs = {"--api-key", kKeyOneOrg, "--organization-id", "42", "--email",
                                         "gina@example.test", "--output-type", "pkcs", "--output-path"};
  auto run = [&](const std::string& path) {
    std::vector<std::string> args = pkcs;
    args.push_back(path);
    return Smime(args);
  };
  // Takes the password file separately because it is named after the path given on the command
  // line, which need not be the path of the file opened here.
  auto opens = [&](const std::string& p12, const std::string& passwordFile) {
    return OpenSSL({"pkcs12", "-in", p12, "-passin", "file:" + passwordFile, "-nokeys", "-clcerts"})
               .find("BEGIN CERTIFICATE") != std::string::npos;
  };

  // A symlink: its target is replaced and keeps its mode and owner; the link stays.
  fs::create_directory(InCwd("store"));
  std::ofstream(InCwd("store/gina.p12")) << "earlier";
  // Giving a file to another user takes the right to change ownership, so the test stops here when
  // run by an ordinary user. The foreign owner is what would reveal a target replaced by a new
  // file, which would belong to the user running the binary.
  ASSERT_EQ(::chown(InCwd("store/gina.p12").c_str(), 1234, 2345), 0);
  ::chmod(InCwd("store/gina.p12").c_str(), 0640);
  // The target is relative and resolved from the link's own directory, hence "store/gina.p12"
  // without the working directory in front.
  fs::create_symlink("store/gina.p12", InCwd("link.p12"));
  RunResult r = run("link.p12");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "link.p12\n");
  EXPECT_TRUE(fs::is_symlink(InCwd("link.p12")));
  struct stat st {};
  ASSERT_EQ(::stat(InCwd("store/gina.p12").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  // The password file stands beside the link, under the link's name, and not beside the target in
  // store.
  EXPECT_TRUE(opens(InCwd("store/gina.p12"), InCwd("link.p12.password")));

  // A hard-linked file: both names see the new archive.
  std::ofstream(InCwd("one.p12")) << "earlier";
  fs::create_hard_link(InCwd("one.p12"), InCwd("two.p12"));
  r = run("one.p12");
  ASSERT_EQ(r.status, 0) << r.err;
  // Read through the second name: replacing one.p12 by renaming a new file over it would leave
  // two.p12 with the word "earlier".
  EXPECT_TRUE(opens(InCwd("two.p12"), InCwd("one.p12.password")));

  // A FIFO: the reader gets the archive, and the FIFO stays one. The test reads through a
  // descriptor opened for reading and writing, which never waits and keeps the FIFO open; the
  // archive fits the FIFO's buffer.
  ASSERT_EQ(::mkfifo(InCwd("fifo.p12").c_str(), 0600), 0);
  // Opened before the run, because a writer's open of a FIFO waits until there is a reader.
  const int fifo = ::open(InCwd("fifo.p12").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  r = run("fifo.p12");
  std::string fromFifo;
  char buf[4096];
  // This descriptor also counts as a writer, so end of file never comes. Once the buffer is empty
  // the non-blocking read returns -1, and that ends the loop.
  for (ssize_t n; (n = ::read(fifo, buf, sizeof buf)) > 0;) fromFifo.append(buf, static_cast<size_t>(n));
  ::close(fifo);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st2 {};
  ASSERT_EQ(::lstat(InCwd("fifo.p12").c_str(), &st2), 0);
  EXPECT_TRUE(S_ISFIFO(st2.st_mode));
  std::ofstream(InCwd("read.p12"), std::ios::binary) << fromFifo;
  EXPECT_TRUE(opens(InCwd("read.p12"), InCwd("fifo.p12.password")));

  // A name of 240 characters.
  const std::string longName = std::string(236, 'g') + ".p12";
  // The name has 236 + 4 = 240 characters, and ".password" makes it 249, still within the usual
  // limit of 255 bytes. A temporary name made by adding more than 15 characters to the file name
  // would not fit.
  r = run(longName);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(opens(InCwd(longName), InCwd(longName + ".password")));
}

TEST_F(SmimeTest, DevStdoutIsStandardOutput) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::is_symlink("/dev/stdout"));
  // The link's target is recorded so that the comparison after the run can detect a link that was
  // replaced or pointed elsewhere.
  const fs::path link = fs::read_symlink("/dev/stdout");
  // A given pickup password: no password file is written beside /dev/stdout.
  RunResult r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "hal@example.test",
                       "--pickup-password", "hal-pickup-pw", "--output-type", "pkcs", "--output-path", "/dev/stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  EXPECT_EQ(fs::read_symlink("/dev/stdout"), link);
  const std::string suffix = "/dev/stdout\n";
  // Standard output holds the archive followed by the usual line with the path, 12 bytes here.
  // This check keeps the subtraction below from wrapping around and shows that archive bytes came
  // before the line.
  ASSERT_GT(r.out.size(), suffix.size());
  EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix);
  std::ofstream(InCwd("out.p12"), std::ios::binary) << r.out.substr(0, r.out.size() - suffix.size());
  std::ofstream(InCwd("pw")) << "hal-pickup-pw\n";
  EXPECT_THAT(OpenSSL({"pkcs12", "-in", InCwd("out.p12"), "-passin", "file:" + InCwd("pw"), "-nokeys"}),
              HasSubstr("BEGIN CERTIFICATE"));
}

TEST_F(SmimeTest, AStalePasswordFileIsRemoved) {
  RunResult r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "ida@example.test",
                       "--output-type", "pkcs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Files(), ElementsAre("smime.p12", "smime.p12.password"));
  // Same default path as the first run, whose password file is still there. The password is given
  // this time, so none is written and the old file has to go.
  r = Smime({"--api-key", kKeyOneOrg, "--organization-id", "42", "--email", "ida@example.test", "--output-type",
             "pkcs", "--pickup-password", "ida-pickup-pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Files(), ElementsAre("smime.p12")) << "the old password would not open the new archive";
  std::ofstream(InCwd("pw")) << "ida-pickup-pw\n";
  EXPECT_THAT(OpenSSL({"pkcs12", "-in", InCwd("smime.p12"), "-passin", "file:" + InCwd("pw"), "-nokeys"}),
              HasSubstr("BEGIN CERTIFICATE"));
}

// ---- secrets ---------------------------------------------------------------------------------

TEST_F(SmimeTest, DebugTracesShowNoSecret) {
  RunResult session = Smime(Admin({"--email", "alice@example.test", "--output-type", "pkcs"}), {"-d"});
  ASSERT_EQ(session.status, 0) << session.err;
  // Taken without the line feed, so that the searches below find the password wherever it stands
  // in a line.
  const std::string generated = ReadFile(InCwd("smime.p12.password")).substr(0, 16);
  RunResult given = Smime(Admin({"--email", "alice@example.test", "--pickup-password", "given-pickup-secret"}), {"-d"});
  ASSERT_EQ(given.status, 0) << given.err;
  RunResult apiKey = Smime({"--api-key", kKeyOneOrg, "--email", "a@example.test", "--pickup-password",
                            "api-pickup-secret"}, {"-d"});
  ASSERT_EQ(apiKey.status, 0) << apiKey.err;
  for (const RunResult* r : {&session, &given, &apiKey}) {
    // Without this check the test would pass just as well with tracing off, when there is little
    // in which a secret could appear.
    EXPECT_THAT(r->err, ::testing::AnyOf(HasSubstr("CreateBulkCertificatesSMIME"), HasSubstr(kBulkZip)))
        << "the trace is on";
    // Each output is searched for every secret of the three runs, including those it did not use,
    // which keeps the loop simple.
    for (const std::string& secret : {std::string(kAdmin.password), std::string(kAdmin.totp_seed), generated,
                                     std::string("given-pickup-secret"), std::string("api-pickup-secret"),
                                     std::string(kKeyOneOrg)}) {
      EXPECT_THAT(r->err + r->out, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace zavrin::e2e
