// End-to-end checks of zavrin-sandbox over real HTTPS on 127.0.0.1: its TLS identity, the
// session rules, the whole server-certificate flow, faults and the request history.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "e2e/process.h"
#include "sandbox_fixture.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;

// A hand-driven browser-like session: cookies, anti-forgery token and bearer token.
class ApiSession {
 public:
  // Trust rests on the sandbox's own root file, so each successful request made through this
  // client also proves the certificate chain. The client stores no cookies itself; keepCookies and
  // headers do that work.
  explicit ApiSession(const Sandbox& sb) : cli_(sb.base_url()) {
    cli_.set_ca_cert_path(sb.root_ca().c_str());
    cli_.enable_server_certificate_verification(true);
    // A server that accepts the connection and then stays silent gives an error result after 10 s
    // instead of blocking the test.
    cli_.set_read_timeout(10, 0);
  }

  // GET / and keep the page's anti-forgery token.
  void FetchToken() {
    // headers(true) adds Authorization once token_ is set. The same call therefore fetches an
    // anonymous anti-forgery token before login and a session-bound one after it.
    auto res = cli_.Get("/", headers(true));
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    keepCookies(*res);
    std::smatch m;
    // The [^>]* keeps the match inside one tag, so the value comes from the same element as the
    // name. ASSERT_ macros need a void function, which is why the result goes into verification_
    // rather than being returned.
    ASSERT_TRUE(std::regex_search(res->body, m, std::regex("name=\"__RequestVerificationToken\"[^>]*value=\"([^\"]+)\"")));
    verification_ = m[1];
  }

  // The whole login of one account; returns the login status.
  int Login(const SeedAccount& account, const std::string& totp_override = "") {
    // Like the client: every login starts from an empty cookie store and no token.
    cookies_.clear();
    // An old token must be gone before FetchToken, or the page would be requested as the earlier
    // session.
    token_.clear();
    FetchToken();
    json body = {{"email", account.email}, {"password", account.password}};
    std::string path = "/api/User/Login";
    // The seed picks the route: a non-empty one means a code and Login2FA, an empty one means the
    // plain password path. A test can thus send a TOTP account down the password path by passing
    // it with an empty seed.
    if (*account.totp_seed != '\0') {
      body["token"] = totp_override.empty() ? Sandbox::Totp(account.totp_seed) : totp_override;
      path = "/api/User/Login2FA";
    }
    httplib::Headers h = headers(false);
    h.emplace("RequestVerificationToken", verification_);
    auto res = cli_.Post(path.c_str(), h, body.dump(), "application/json");
    // -1 stands for no HTTP answer at all, a value that no real status can equal.
    if (!res) return -1;
    keepCookies(*res);
    // A refused login leaves token_ empty and login_body_ at its former value.
    if (res->status != 200) return res->status;
    login_body_ = res->body;
    // For the body "abc" with its quotes the size is 5, so substr(1, 3) gives abc. The quoted text
    // stays available in login_body_.
    token_ = res->body.substr(1, res->body.size() - 2);  // the token comes in double quotes
    FetchToken();  // the second token, bound to the session
    return 200;
  }

  // The body is sent exactly as given, so callers serialise it first and may pass an empty string.
  // The result is null when no response arrived, so it has to be tested before it is dereferenced
  // where that can happen.
  httplib::Result PostJson(const std::string& path, const std::string& body) {
    return cli_.Post(path.c_str(), sessionHeaders(), body, "application/json");
  }
  // The pairs go out in the order given. The empty file name and content type make each item an
  // ordinary form field, not a file part.
  httplib::Result PostForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    return cli_.Post(path.c_str(), sessionHeaders(), items);
  }

  // Both tokens plus the cookies: the full set that a call inside a session needs. It returns a
  // fresh copy, so a test can alter the headers without touching the session.
  httplib::Headers sessionHeaders() const {
    httplib::Headers h = headers(true);
    h.emplace("RequestVerificationToken", verification_);
    return h;
  }
  // Cookies are joined into one header: a=1 and b=2 become "a=1; b=2". The anti-forgery header is
  // left out here, so callers that need it must add it.
  httplib::Headers headers(bool with_token) const {
    httplib::Headers h;
    std::string cookie;
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    // The token goes out bare, with no scheme word; the sandbox answers 401 when "Bearer " stands
    // before it.
    if (with_token && !token_.empty()) h.emplace("Authorization", token_);
    return h;
  }

  // Public so that tests can compare these values with the request history or build deliberately
  // wrong headers from them.
  std::string token_, verification_, login_body_;
  // Keyed by name, so a later Set-Cookie replaces the earlier value instead of sending both.
  std::map<std::string, std::string> cookies_;
  httplib::Client cli_;

 private:
  // Walks all the headers because a response may carry several Set-Cookie lines, one for each
  // cookie.
  void keepCookies(const httplib::Response& res) {
    for (const auto& [k, v] : res.headers) {
      if (!EqualFold(k, "Set-Cookie")) continue;
      // Keeps the part before the first semicolon: "a=b; Path=/" becomes "a=b". Attributes such as
      // path or expiry are not honoured.
      std::string pair = v.substr(0, v.find(';'));
      // Splitting at the first equals sign lets the value itself contain further ones, as base64
      // padding does.
      size_t eq = pair.find('=');
      cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
};

// Returns the middle of the three dot-separated parts, so "h.p.s" yields p, decoded as unpadded
// base64url. The signature is not checked.
json jwtClaims(const std::string& token) {
  std::string part = token.substr(token.find('.') + 1);
  part = part.substr(0, part.find('.'));
  auto claims = DecodeRawURLBase64(part);
  EXPECT_TRUE(claims.ok()) << part;
  // After a decoding failure the text "null" still parses, and contains() on a null value is
  // simply false, so the caller goes on to its own check.
  return json::parse(claims.ok() ? *claims : std::string("null"));
}

// A P-256 CSR for `cn`, signed with SHA-256, as PEM.
std::string makeCsr(const std::string& cn) {
  tls::EvpPkeyPtr key = testsupport::NewECKey();
  return testsupport::PemOf(testsupport::MakeRequest(key.get(), {.commonName = cn}).get());
}

// Verifies the PEM bundle (leaf first) against the root file alone; returns the leaf's SAN.
std::vector<std::string> verifyBundle(const std::string& bundle, const std::string& root_file) {
  // The root file is the sole trust anchor. All certificates after the leaf are handed over as
  // untrusted, which means they may help build the chain but cannot end it.
  std::vector<tls::X509Ptr> certs = testsupport::ReadCertificates(bundle);
  // A leaf and at least one further certificate are expected. This check does not stop the
  // function, so the empty case is handled separately before certs[0] is used.
  EXPECT_GE(certs.size(), 2u);
  if (certs.empty()) return {};
  tls::X509StorePtr store(X509_STORE_new());
  EXPECT_EQ(X509_STORE_load_file(store.get(), root_file.c_str()), 1);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Pushing does not take ownership; the certs vector still owns each certificate and must outlive
  // the stack.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
  tls::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  std::vector<std::string> sans = testsupport::DnsNamesOf(certs[0].get());
  // The context still points at the untrusted stack, so it has to go first. sk_X509_free then
  // releases the stack alone; freeing its elements too would free them twice.
  ctx.reset();
  sk_X509_free(untrusted);
  return sans;
}

// Searches from the newest entry back and returns null when the path is absent. The pointer refers
// into the history argument, so the caller must keep that object alive; never pass a temporary.
const json* lastRequest(const json& history, const std::string& path) {
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if ((*it)["path"] == path) return &*it;
  return nullptr;
}

// These paths serve as request targets, as fault rule keys and as history lookups, so they must
// equal the served routes character for character, spelling included.
constexpr const char* kMatch = "/api/ServerCertificate/CheckMachingOrganization";
constexpr const char* kRequest = "/api/ServerCertificate/RequestServerCertificate";
constexpr const char* kReviews = "/api/OrganizationValidatorSSL/GetSSLReviewableTransactions";
constexpr const char* kUpdate = "/api/OrganizationValidatorSSL/UpdateReviews";
constexpr const char* kMine = "/api/ServerCertificate/GetMyTransactions";
constexpr const char* kCertificate = "/api/Certificate/GetCertificate";
// Asks for pending reviews from the first index, which is why an approved review drops out of the
// next listing.
const std::string kReviewQuery = R"({"startIndex":0,"status":"Pending","filterPostDTOs":[]})";
// Used as the body of the match call and as two form fields; the history test compares the
// recorded field with this exact text.
const std::string kDomains = R"([{"domain":"example.test"},{"domain":"www.example.test"}])";

// The sandbox is a plain member, so each test gets its own process. Counts such as "one
// transaction" or "eight requests" rely on that fresh start.
class SandboxTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a sandbox
  // that did not start.
  void SetUp() override { ASSERT_EQ(sandbox_.Start(), ""); }

  // Logs both accounts in and submits a DV request for example.test and www.example.test.
  std::string Submit(ApiSession& requester, ApiSession& validator) {
    // EXPECT is used because ASSERT cannot return from a function with a result; a failure shows
    // up as an empty id. Both logins run on each call, so the tokens of an earlier login are
    // replaced.
    EXPECT_EQ(requester.Login(kRequester), 200);
    EXPECT_EQ(validator.Login(kValidator), 200);
    auto res = requester.PostForm(kRequest, {{"isManualCsr", "true"}, {"consentSameKey", "true"},
                                             {"duration", "1"}, {"domains", kDomains},
                                             {"domainsString", kDomains}, {"csr", makeCsr("example.test")},
                                             {"transactionType", "DV"}});
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : httplib::to_string(res.error()));
    if (!res || res->status != 200) return "";
    json answer = json::parse(res->body);
    EXPECT_EQ(answer["requiresConsentKey"], false);
    return answer["id"].get<std::string>();
  }

  // The pending reviews of the validator whose transactionId is `id`.
  std::vector<json> ReviewsOf(ApiSession& validator, const std::string& id) {
    // The listing can hold reviews of other transactions, hence the filter by id. An empty result
    // may also mean a failed call, which the EXPECT has then recorded.
    auto res = validator.PostJson(kReviews, kReviewQuery);
    EXPECT_TRUE(res && res->status == 200);
    std::vector<json> out;
    if (!res) return out;
    for (const json& r : json::parse(res->body))
      if (r["transactionId"] == id) out.push_back(r);
    return out;
  }

  // Sends one update for each entry of the review and echoes the entry's own reviewId and
  // reviewValue back. A missing response ends the loop, while a refused update is recorded and the
  // next entry still follows.
  void Approve(ApiSession& validator, const json& review) {
    for (const json& entry : review["reviewGetDTOs"]) {
      auto res = validator.PostForm(kUpdate, {{"isValid", "true"}, {"informApplicant", "true"},
                                              {"reviewId", entry["reviewId"]}, {"reviewMessage", "Auto Approval"},
                                              {"reviewValue", entry["reviewValue"]}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }

  Sandbox sandbox_;
};

TEST_F(SandboxTest, ServesHttpsThatVerifiesOnlyWithItsRoot) {
  ApiSession trusted(sandbox_);
  trusted.FetchToken();
  EXPECT_FALSE(trusted.verification_.empty());

  // This client has the same checks switched on but is not given the sandbox's root file.
  httplib::Client system_roots(sandbox_.base_url());
  system_roots.enable_server_certificate_verification(true);
  auto res = system_roots.Get("/");
  EXPECT_FALSE(res);
  // The exact error matters: a sandbox that is down would also give no response, but with a
  // different code.
  EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

TEST_F(SandboxTest, ServerCertificateFlowOverTheWire) {
  ApiSession requester(sandbox_), validator(sandbox_);
  ASSERT_EQ(requester.Login(kRequester), 200);
  EXPECT_TRUE(jwtClaims(requester.token_).contains("exp"));

  auto match = requester.PostJson(kMatch, kDomains);
  ASSERT_TRUE(match);
  ASSERT_EQ(match->status, 200);
  EXPECT_NE(match->get_header_value("Content-Type").find("application/json"), std::string::npos);
  json orgs = json::parse(match->body);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0]["id"], kExampleOrgId);
  EXPECT_EQ(orgs[0]["organizationName"], "Example");
  // A JSON null as the body is answered with an empty array, not with an error.
  EXPECT_EQ(json::parse(requester.PostJson(kMatch, "null")->body), json::array());
  // One domain belongs to organisation 42 and the other to 43. No single organisation holds both,
  // so nothing matches.
  EXPECT_EQ(json::parse(requester.PostJson(kMatch, R"([{"domain":"example.test"},{"domain":"second.test"}])")->body),
            json::array());

  // Submit logs the requester in again, so the later calls run under a new token, not the one
  // checked above.
  std::string id = Submit(requester, validator);
  ASSERT_FALSE(id.empty());
  std::vector<json> reviews = ReviewsOf(validator, id);
  ASSERT_EQ(reviews.size(), 1u);
  ASSERT_EQ(reviews[0]["reviewGetDTOs"].size(), 1u);
  EXPECT_EQ(reviews[0]["transactionStatus"], "Pending");

  // Not issued before approval.
  EXPECT_EQ(requester.PostJson(kCertificate, json{{"id", id}}.dump())->status, 400);
  Approve(validator, reviews[0]);
  EXPECT_TRUE(ReviewsOf(validator, id).empty());

  json mine = json::parse(requester.PostJson(kMine, "")->body);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["transactionId"], id);
  EXPECT_EQ(mine[0]["transactionStatus"], "Approved");
  EXPECT_EQ(mine[0]["isHighRisk"], false);

  auto cert = requester.PostJson(kCertificate, json{{"id", id}}.dump());
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->status, 200) << cert->body;
  json record = json::parse(cert->body);
  std::vector<std::string> sans = verifyBundle(record["pemBundle"], sandbox_.root_ca());
  EXPECT_EQ(sans, (std::vector<std::string>{"example.test", "www.example.test"}));
  // rfind with position 0 tests for a prefix: the bundle must begin with the very text of the
  // certificate field, leaf first.
  EXPECT_EQ(record["pemBundle"].get<std::string>().rfind(record["certificate"].get<std::string>(), 0), 0u);
  EXPECT_FALSE(record["serial"].get<std::string>().empty());

  json state = sandbox_.State();
  ASSERT_EQ(state["reviews"].size(), 1u);
  EXPECT_EQ(state["reviews"][0]["entries"][0]["approved"], true);
  EXPECT_EQ(state["reviews"][0]["entries"][0]["reviewMessage"], "Auto Approval");
}

TEST_F(SandboxTest, LoginChecksAntiforgeryPasswordAndTotp) {
  struct Case {
    const char* name;
    SeedAccount account;
    std::string totp;
    int status;
  };
  const Case cases[] = {
      {"good TOTP login", kRequester, "", 200},
      {"good password login", kPlainRequester, "", 200},
      {"wrong password", {kRequester.email, "nope", kRequester.totp_seed}, "", 401},
      {"wrong TOTP code", kValidator, "000000", 401},
      {"TOTP account on the password path", {kValidator.email, kValidator.password, ""}, "", 401},
      {"unknown account", {"nobody@example.test", "x", ""}, "", 401},
  };
  for (const Case& c : cases) {
    // A new session for each case keeps cookies and tokens of one attempt out of the next.
    ApiSession s(sandbox_);
    std::string totp = c.totp;
    // The fixed wrong code could by chance be the current one, and the login would then succeed;
    // in that case another code is sent.
    if (totp == "000000" && Sandbox::Totp(c.account.totp_seed) == totp) totp = "999999";
    EXPECT_EQ(s.Login(c.account, totp), c.status) << c.name;
  }

  ApiSession s(sandbox_);
  ASSERT_EQ(s.Login(kPlainRequester), 200);
  EXPECT_EQ(s.login_body_.front(), '"');
  // Login without the page's anti-forgery header is refused.
  auto res = s.cli_.Post("/api/User/Login", s.headers(false),
                         json{{"email", kPlainRequester.email}, {"password", kPlainRequester.password}}.dump(),
                         "application/json");
  ASSERT_TRUE(res);
  // The same email and password logged in just before, so the missing header is what is refused.
  // It gives 400, whereas wrong credentials give 401.
  EXPECT_EQ(res->status, 400);
}

TEST_F(SandboxTest, RefusesCallsWithoutTheSession) {
  ApiSession s(sandbox_);
  ASSERT_EQ(s.Login(kRequester), 200);
  const std::string session_token = s.verification_;
  // Its token is well formed and issued by the same sandbox, but it is not bound to the session of
  // s.
  ApiSession anonymous(sandbox_);
  anonymous.FetchToken();

  struct Case {
    const char* name;
    std::function<void(httplib::Headers&)> change;
  };
  // Headers is a multimap, so the old entry must be erased first; emplace alone would send the
  // header twice. An empty value means removal.
  auto replace = [](httplib::Headers& h, const char* name, const std::string& value) {
    h.erase(name);
    if (!value.empty()) h.emplace(name, value);
  };
  const Case cases[] = {
      {"no Authorization", [&](httplib::Headers& h) { replace(h, "Authorization", ""); }},
      {"Bearer scheme", [&](httplib::Headers& h) { replace(h, "Authorization", "Bearer " + s.token_); }},
      {"forged token", [&](httplib::Headers& h) { replace(h, "Authorization", s.token_ + "x"); }},
      {"anonymous anti-forgery token",
       [&](httplib::Headers& h) { replace(h, "RequestVerificationToken", anonymous.verification_); }},
      {"no anti-forgery token", [&](httplib::Headers& h) { replace(h, "RequestVerificationToken", ""); }},
      {"no cookies", [&](httplib::Headers& h) { replace(h, "Cookie", ""); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a complete, valid set and changes one header, so a 401 can be traced
    // to that change.
    httplib::Headers h = s.sessionHeaders();
    c.change(h);
    auto res = s.cli_.Post(kMine, h, "", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 401) << c.name;
    EXPECT_FALSE(res->body.empty()) << c.name;
  }
  // The untouched session still works, so the refusals above neither ended it nor came from a
  // session that was bad from the start.
  EXPECT_EQ(s.PostJson(kMine, "")->status, 200);
  // The requester has no validator role.
  EXPECT_EQ(s.PostJson(kReviews, kReviewQuery)->status, 403);
}

TEST_F(SandboxTest, FaultRulesSwitchOnAndOff) {
  ApiSession s(sandbox_);
  ASSERT_EQ(s.Login(kRequester), 200);

  // In nlohmann's brace syntax a list of pairs with string keys becomes an object, while other
  // lists become arrays. The extra braces therefore make "rules" an array with one rule.
  sandbox_.SetFault({{"rules", {{{"path", kMine}, {"times", 1}, {"status", 503}, {"body", "busy"}}}}});
  auto res = s.PostJson(kMine, "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
  EXPECT_EQ(s.PostJson(kMine, "")->status, 200);  // used up

  // Without "times" the rule stays in force until cleared, which the two rounds check. Without
  // "status" the answer keeps 200.
  sandbox_.SetFault({{"rules", {{{"path", kMine}, {"body", "<html>maintenance</html>"}, {"content_type", "text/html"}}}}});
  for (int i = 0; i < 2; ++i) {
    res = s.PostJson(kMine, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(res->body, "<html>maintenance</html>");
  }
  sandbox_.ClearFaults();
  EXPECT_EQ(s.PostJson(kMine, "")->get_header_value("Content-Type"), "application/json; charset=utf-8");

  sandbox_.SetFault({{"rules", {{{"path", kMine}, {"times", 1}, {"drop", true}}}}});
  res = s.PostJson(kMine, "");
  EXPECT_FALSE(res);  // no answer at all
  EXPECT_EQ(s.PostJson(kMine, "")->status, 200);

  // "json" takes a value instead of text; it is sent in compact form, without spaces, so the
  // comparison is exact.
  sandbox_.SetFault({{"rules", {{{"path", kMine}, {"times", 1}, {"json", {{"transactionId", 5}}}}}}});
  EXPECT_EQ(s.PostJson(kMine, "")->body, R"({"transactionId":5})");

  sandbox_.SetFault({{"switches", {{"login_without_exp", true}, {"no_matching_organization", true}}}});
  EXPECT_EQ(json::parse(s.PostJson(kMatch, kDomains)->body), json::array());
  // The switch acts when a token is issued, so a login made while it is on is needed; s already
  // holds its token.
  ApiSession again(sandbox_);
  ASSERT_EQ(again.Login(kPlainRequester), 200);
  EXPECT_FALSE(jwtClaims(again.token_).contains("exp"));
  sandbox_.ClearFaults();
  EXPECT_EQ(json::parse(s.PostJson(kMatch, kDomains)->body).size(), 1u);

  // A bad fault document is refused and changes nothing.
  EXPECT_THROW(sandbox_.SetFault({{"rules", {{{"path", kMine}, {"stauts", 500}}}}}), std::runtime_error);
  EXPECT_EQ(s.PostJson(kMine, "")->status, 200);
}

TEST_F(SandboxTest, SemanticSwitchesShapeTheTransaction) {
  ApiSession requester(sandbox_), validator(sandbox_);
  // Set before Submit, so that the switch is in force when the transaction is created.
  sandbox_.SetFault({{"switches", {{"high_risk", true}}}});
  std::string risky = Submit(requester, validator);
  std::vector<json> reviews = ReviewsOf(validator, risky);
  ASSERT_EQ(reviews.size(), 1u);
  Approve(validator, reviews[0]);
  json mine = json::parse(requester.PostJson(kMine, "")->body);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["isHighRisk"], true);
  // The upper-case spelling is part of the check: this listing says PENDING for a high-risk
  // transaction, even after its review was approved, while the review listing says Pending.
  EXPECT_EQ(mine[0]["transactionStatus"], "PENDING");

  // SetFault adds to what is already set, so without this step high_risk would still apply to the
  // next transaction.
  sandbox_.ClearFaults();
  sandbox_.SetFault({{"switches", {{"two_reviews", true}}}});
  std::string doubled = Submit(requester, validator);
  reviews = ReviewsOf(validator, doubled);
  ASSERT_EQ(reviews.size(), 2u);
  Approve(validator, reviews[0]);  // a correct client approves the first review only
  EXPECT_EQ(requester.PostJson(kCertificate, json{{"id", doubled}}.dump())->status, 200);
  const json state = sandbox_.State();
  for (const json& r : state["reviews"]) {
    if (r["transactionId"] == doubled) {
      // Both reviews of the transaction are checked: a required one must be approved, and one that
      // is not required must have been left alone.
      EXPECT_EQ(r["approved"], r["required"]);
    }
  }

  sandbox_.ClearFaults();
  sandbox_.SetFault({{"switches", {{"omit_pending_review", true}}}});
  std::string hidden = Submit(requester, validator);
  // An empty id would also give an empty list, but Submit records a failure of its own in that
  // case.
  EXPECT_TRUE(ReviewsOf(validator, hidden).empty());
}

TEST_F(SandboxTest, HistoryRecordsHeadersAndMultipartFields) {
  ApiSession requester(sandbox_), validator(sandbox_);
  std::string id = Submit(requester, validator);
  ASSERT_FALSE(id.empty());
  json history = sandbox_.History();
  // The pointer refers into the local history, which therefore has to stay in scope and unchanged
  // for the checks below.
  const json* request = lastRequest(history, kRequest);
  ASSERT_NE(request, nullptr);
  // The lower-case name also exercises the lookup without regard to case.
  EXPECT_EQ(Sandbox::Header(*request, "authorization"), requester.token_);
  EXPECT_EQ(Sandbox::Header(*request, "RequestVerificationToken"), requester.verification_);
  EXPECT_NE(Sandbox::Header(*request, "Cookie").value_or("").find("ZavrinSession="), std::string::npos);
  EXPECT_EQ(Sandbox::Header(*request, "Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ((*request)["fields"]["domains"], kDomains);
  EXPECT_EQ((*request)["fields"]["transactionType"], "DV");
  // A field that was not sent is absent from the record, not present with an empty value.
  EXPECT_EQ((*request)["fields"].contains("organizationDN"), false);
  EXPECT_NE((*request)["body"].get<std::string>().find("name=\"csr\""), std::string::npos);
  EXPECT_EQ((*request)["response"]["status"], 200);

  const json* login = lastRequest(history, "/api/User/Login2FA");
  ASSERT_NE(login, nullptr);
  // Submit logs the validator in second, so the newest Login2FA entry is the validator's.
  EXPECT_EQ(json::parse((*login)["body"].get<std::string>())["email"], kValidator.email);
  sandbox_.ClearHistory();
  EXPECT_TRUE(sandbox_.History().empty());
}

// Arrays nested `depth` levels deep around a number: "[[[1]]]" for 3.
std::string deepJson(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// No depth of a JSON document crashes the sandbox: the management port and the API refuse what
// nests too deeply and go on serving.
TEST_F(SandboxTest, DeepDocumentsAreRefusedWithoutACrash) {
  // A plain client is used because the fixture's helpers throw on failure, and here the status
  // itself is checked.
  httplib::Client mgmt(sandbox_.mgmt_url());
  // 65 lies just past the bound and 100000 is far beyond it. The fault document adds three levels
  // of its own, so the accepted one below, with 60, nests 63 deep.
  for (size_t depth : {65u, 100000u}) {
    SCOPED_TRACE(depth);
    auto fault = mgmt.Post("/faults", R"({"rules":[{"path":"/x","json":)" + deepJson(depth) + "}]}",
                           "application/json");
    ASSERT_TRUE(fault) << httplib::to_string(fault.error());
    EXPECT_EQ(fault->status, 400) << fault->body;
    auto seed = mgmt.Post("/seed", deepJson(depth), "application/yaml");
    ASSERT_TRUE(seed) << httplib::to_string(seed.error());
    EXPECT_EQ(seed->status, 400);

    ApiSession requester(sandbox_);
    ASSERT_EQ(requester.Login(kRequester), 200);
    auto match = requester.PostJson(kMatch, deepJson(depth));
    ASSERT_TRUE(match) << httplib::to_string(match.error());
    EXPECT_EQ(match->status, 400) << match->body;
  }
  // Still serving, and a document within the bound still works.
  auto ok = mgmt.Post("/faults", R"({"rules":[{"path":"/x","json":)" + deepJson(60) + "}]}",
                      "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // Each login takes a page, the login call and a second page, so 2 x 3 + 2 = 8. Refused match
  // calls are recorded, while the calls to the management port are not.
  EXPECT_EQ(sandbox_.History().size(), 8u);  // two logins of three calls, two matches
}

// The management port answers only its own loopback Host, and a body only under a JSON or YAML
// Content-Type: a web page that reaches the port under another name (DNS rebinding), or posts a
// form to it, gets nothing done.
TEST_F(SandboxTest, ManagementPortAnswersOnlyItsOwnHostAndJsonOrYaml) {
  const std::string port = sandbox_.mgmt_url().substr(sandbox_.mgmt_url().rfind(':') + 1);
  httplib::Client mgmt(sandbox_.mgmt_url());
  // The list covers a foreign name and localhost with the right port, the right address without a
  // port or with a wrong one, and an empty Host.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "localhost:" + port,
                                                          "127.0.0.1", "127.0.0.1:1", ""}) {
    SCOPED_TRACE(host);
    auto get = mgmt.Get("/state", {{"Host", host}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 403);
    auto reset = mgmt.Post("/reset", {{"Host", host}}, "", "application/json");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 403);
  }
  sandbox_.SetFault({{"switches", {{"two_reviews", true}}}});
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=x", ""}) {
    SCOPED_TRACE(type);
    auto res = mgmt.Post("/faults", R"({"switches":{"high_risk":true}})", type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
  }
  EXPECT_FALSE(sandbox_.State().is_null());
  auto faults = mgmt.Get("/faults");
  ASSERT_TRUE(faults);
  // value() falls back to false, so an absent switch and one that is off both pass; high_risk
  // being on would mean a refused body took effect.
  EXPECT_EQ(json::parse(faults->body)["switches"].value("high_risk", false), false) << faults->body;
  // JSON and YAML types, with parameters and in any case, are accepted.
  for (const char* type : {"application/json; charset=utf-8", "Application/YAML", "text/yaml"}) {
    SCOPED_TRACE(type);
    auto res = mgmt.Post("/faults", R"({"switches":{"two_reviews":true}})", type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
}

// A POST that declares no body at all (no Content-Length) is answered at once, not after the
// client gives up on the connection.
TEST_F(SandboxTest, PostWithoutABodyIsAnsweredAtOnce) {
  // A raw socket gives control over the exact bytes; the request below carries neither
  // Content-Length nor Transfer-Encoding.
  const int port = std::stoi(sandbox_.mgmt_url().substr(sandbox_.mgmt_url().rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval wait{2, 0};  // the sandbox's own read timeout is 5 s
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Host must include the port, otherwise the management port answers 403 and the check for 200
  // fails.
  const std::string request = "POST /reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the whole
  // test process.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // recv gives -1 on the timeout and 0 when the peer closes without answering. This must come
  // before the cast below, where -1 would become a huge length.
  ASSERT_GT(n, 0) << "no answer within 2 s";
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
}

// An explicit port that another process holds fails the start (no SO_REUSEPORT sharing), and
// the temporary directory of the root certificate is gone after that failure too.
TEST(SandboxLifecycle, TakenPortFailsTheStartAndLeavesNoTemporaryDirectory) {
  Sandbox holder;
  ASSERT_EQ(holder.Start(), "");
  const auto portOf = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
  for (const std::string option : {"--port", "--mgmt-port"}) {
    SCOPED_TRACE(option);
    const std::string port =
        portOf(option == "--port" ? holder.base_url() : holder.mgmt_url());
    // A new directory for each option, so that the emptiness check concerns this one run.
    TempDir tmp;
    RunOptions o;
    o.env = {{"TMPDIR", tmp.path()}, {"PATH", "/usr/bin:/bin"}};
    // A sandbox that did manage to listen would keep running, so the time limit turns that outcome
    // into a failure instead of a hang.
    o.timeout = std::chrono::seconds(10);
    RunResult r = e2e::Run({ZAVRIN_SANDBOX_BIN, option, port}, o);
    EXPECT_FALSE(r.timedOut) << "a second sandbox listened on the taken port";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << r.err;
    // "ready" is the line that Start waits for, so it must not appear when a port could not be
    // taken.
    EXPECT_EQ(r.out.find("ready"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

TEST(SandboxLifecycle, StopsOnSigtermAndRefusesABadSeed) {
  Sandbox sb;
  ASSERT_EQ(sb.Start(), "");
  sb.Stop();
  EXPECT_FALSE(sb.running());
  Sandbox bad;
  // The first member, seed_file, is empty and the second, seed_yaml, holds the text. Start reports
  // the refusal through its returned error text and does not throw.
  EXPECT_NE(bad.Start({"", "accounts:\n  - email: a@b.test\n"}), "");  // no password
}

}  // namespace
}  // namespace zavrin::e2e
