// The server-certificate and organisation calls against a fake CA on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/fake_ca_test.h"
#include "models/models.h"
#include "support/openssl.h"

namespace zavrin::client {
namespace {

using testing::FakeCA;

// What one call sent: path, headers, raw body and, for multipart bodies, the form fields.
struct Sent {
  std::string path;
  httplib::Headers headers;
  std::string body;
  // Keyed by field name, so a repeated field would leave only its last part here.
  std::map<std::string, std::string> form;
  bool multipart = false;

  // The marker "<absent>" keeps a missing header apart from one sent with an empty value, and it
  // shows up plainly in a failed comparison.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// The defaults form a valid JSON record, so a test that sets no answer still gets one that is well
// formed.
struct Canned {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body = "{}";
};

// A logged-in client against a fake CA that answers every call with `answer` and keeps what
// each call sent.
class CallsTest : public ::testing::Test {
 protected:
  // Installs the recording handler, then logs in through NewClient. Login requests do not end up
  // in sent_, so tests can count their own calls from zero.
  void SetUp() override {
    ca_.OnCall([this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread calls Answer and SentCalls,
      // so mu_ guards both answer_ and sent_.
      std::lock_guard<std::mutex> g(mu_);
      Sent s{req.path, req.headers, req.body, {}, req.is_multipart_form_data()};
      for (const auto& [name, part] : req.files) s.form[name] = part.content;
      sent_.push_back(std::move(s));
      res.status = answer_.status;
      // set_content would write a Content-Type header. Assigning the body directly lets a test
      // answer without naming a type.
      if (answer_.contentType.empty()) {
        res.body = answer_.body;
      } else {
        res.set_content(answer_.body, answer_.contentType);
      }
    });
    auto made = NewClient("requester@example.org", "pa55word", "");
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // client_.
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = std::move(made).value();
  }

  // Replaces the answer for all later calls. It stays in force until the next Answer, so one
  // setting can serve a whole loop or several threads.
  void Answer(int status, std::string contentType, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = {status, std::move(contentType), std::move(body)};
  }
  // Returns a copy taken under the lock, so a test can inspect it while the server goes on
  // recording.
  std::vector<Sent> SentCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  Sent OnlyCall() {
    std::vector<Sent> all = SentCalls();
    EXPECT_EQ(all.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value, so the count check above
    // does not stop here. The default Sent avoids calling back() on an empty vector.
    return all.empty() ? Sent{} : all.back();
  }

  FakeCA ca_;
  std::unique_ptr<Client> client_;

 private:
  std::mutex mu_;
  Canned answer_;
  std::vector<Sent> sent_;
};

// A SHA-256 signed EC request for a.example and b.example, as PEM.
std::string makeCSR() {
  // The key is held in a local because MakeRequest receives only a raw pointer to it. The
  // temporary request likewise lives until PemOf has returned.
  tls::EvpPkeyPtr key = testsupport::NewECKey();
  return testsupport::PemOf(
      testsupport::MakeRequest(
          key.get(), {.commonName = "a.example", .subjectAltName = "DNS:a.example,DNS:b.example"})
          .get());
}

// Fills the five fields that RequestCertificate joins into organizationDN, each with a different
// value so that a swapped pair would show.
models::OrganizationResponse exampleOrganization() {
  models::OrganizationResponse o;
  o.ID = "42";
  o.Country = "GR";
  o.State = "Attica";
  o.Locality = "Athens";
  o.OrganizationName = "Example";
  return o;
}

TEST_F(CallsTest, RequestCertificateSendsTheForm) {
  const std::string csr = makeCSR();
  struct Case {
    std::string transactionType;
    bool withDN;
  };
  // Only the exact text "OV" expects the organisation field. The "ov" row pins down that the
  // comparison is case-sensitive.
  const Case cases[] = {{"OV", true}, {"ov", false}, {"EV", false}, {"DV", false}};
  Answer(200, "application/json; charset=utf-8", R"({"id":"tx-1","requiresConsentKey":true})");
  for (const Case& c : cases) {
    // Text around the request is not sent: the request goes out re-encoded from its DER.
    auto r = client_->RequestCertificate({"a.example", "b.example"}, "CSR follows\r\n" + csr,
                                         c.transactionType, exampleOrganization());
    ASSERT_TRUE(r.ok()) << c.transactionType << ": " << r.error().message();
    EXPECT_EQ(r->TransactionID, "tx-1");
    EXPECT_TRUE(r->RequiresConsentKey);

    // Each round adds one entry to the record, so the last one belongs to the current case.
    const Sent s = SentCalls().back();
    EXPECT_EQ(s.path, "/api/ServerCertificate/RequestServerCertificate");
    EXPECT_TRUE(s.multipart);
    // The whole map is compared, so an extra field fails the test just as a missing one does. The
    // expected csr is the bare PEM, without the line put in front of it above.
    std::map<std::string, std::string> want = {
        {"isManualCsr", "true"},
        {"consentSameKey", "true"},
        {"duration", "1"},
        {"domains", R"([{"domain":"a.example"},{"domain":"b.example"}])"},
        {"domainsString", R"([{"domain":"a.example"},{"domain":"b.example"}])"},
        {"csr", csr},
        {"transactionType", c.transactionType},
    };
    if (c.withDN) want["organizationDN"] = "OrganizationId:42&C:GR&ST:Attica&L:Athens&O:Example";
    EXPECT_EQ(s.form, want) << c.transactionType;
  }
}

TEST_F(CallsTest, RequestCertificateWithoutDomainsSendsNull) {
  Answer(200, "application/json", R"({"id":"tx-2"})");
  // The default organisation does no harm here, since a "DV" request never reads it.
  auto r = client_->RequestCertificate({}, makeCSR(), "DV", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Sent s = OnlyCall();
  // An empty vector is encoded as null and not as []. If the field were missing altogether, at()
  // would throw and fail the test.
  EXPECT_EQ(s.form.at("domains"), "null");
  EXPECT_EQ(s.form.at("domainsString"), "null");
}

TEST_F(CallsTest, RequestCertificateWithBadCSRSendsNothing) {
  auto r = client_->RequestCertificate({"a.example"}, "not a csr", "DV", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to decode PEM block containing CSR");
  // The parse error is returned before the form is built, so the fake CA must have seen no call at
  // all.
  EXPECT_TRUE(SentCalls().empty());
}

TEST_F(CallsTest, JSONCallsSendTheirPathsHeadersAndBodies) {
  // The next four calls decode lists, so they need an array. GetCertificate decodes a single
  // record, hence the switch to {} before it.
  Answer(200, "application/json", "[]");
  ASSERT_TRUE(client_->CheckMatchingOrganization({"a.example", "b.example"}).ok());
  ASSERT_TRUE(client_->GetPendingReviews().ok());
  ASSERT_TRUE(client_->GetMyTransactions().ok());
  ASSERT_TRUE(client_->GetOrganizations().ok());
  Answer(200, "application/json", "{}");
  ASSERT_TRUE(client_->GetCertificate("tx-9").ok());
  ASSERT_TRUE(client_->TriggerValidation("org-1", "admin@example.org").ok());

  const std::vector<Sent> all = SentCalls();
  // Fatal on purpose: the checks below index up to all[5].
  ASSERT_EQ(all.size(), 6u);
  // Holds the first five calls in the order they were made, with bodies compared as exact text.
  // The sixth is checked separately after the loop.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/api/ServerCertificate/CheckMachingOrganization",
       R"([{"domain":"a.example"},{"domain":"b.example"}])"},
      {"/api/OrganizationValidatorSSL/GetSSLReviewableTransactions",
       R"({"startIndex":0,"status":"Pending","filterPostDTOs":[]})"},
      {"/api/ServerCertificate/GetMyTransactions", ""},
      {"/api/OrganizationAdmin/GetOrganizations", ""},
      {"/api/Certificate/GetCertificate", R"({"id":"tx-9"})"},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    const Sent& s = all[i];
    EXPECT_EQ(s.Header("Content-Type"), "application/json") << s.path;
    EXPECT_EQ(s.Header("Accept"), "application/json") << s.path;
    EXPECT_EQ(s.Header("Authorization"), ca_.token) << s.path;  // bare token, no scheme word
    EXPECT_EQ(s.Header("RequestVerificationToken"), "csrf-after") << s.path;
    // The headers are checked for all six calls, but the sixth has no entry in `want`, so the
    // index must be tested first.
    if (i < want.size()) {
      EXPECT_EQ(s.path, want[i].first);
      EXPECT_EQ(s.body, want[i].second) << s.path;
    }
  }
  EXPECT_EQ(all[5].path, "/api/OrganizationAdmin/CreatePrevalidatedValidation");
  // Compared as parsed JSON, so the order of the keys in the text does not matter.
  EXPECT_EQ(nlohmann::json::parse(all[5].body),
            (nlohmann::json{{"validationMethodName", "3.2.2.4.7"},
                            {"whoisEmail", ""},
                            {"organizationId", "org-1"},
                            {"usersEmail", "admin@example.org"}}));
}

TEST_F(CallsTest, ApproveRequestSendsTheApprovalForm) {
  // Neither a type nor a body is given, which a status-only call must accept.
  Answer(200, "", "");
  ASSERT_TRUE(client_->ApproveRequest("rev-1", "Auto Approval", "value-1").ok());
  const Sent s = OnlyCall();
  EXPECT_EQ(s.path, "/api/OrganizationValidatorSSL/UpdateReviews");
  EXPECT_TRUE(s.multipart);
  EXPECT_EQ(s.Header("Authorization"), ca_.token);
  EXPECT_EQ(s.form, (std::map<std::string, std::string>{{"isValid", "true"},
                                                        {"informApplicant", "true"},
                                                        {"reviewId", "rev-1"},
                                                        {"reviewMessage", "Auto Approval"},
                                                        {"reviewValue", "value-1"}}));
}

// The answers carry more than is checked, such as "extra" and a nested "user" object, and must
// decode all the same.
TEST_F(CallsTest, DecodesTheAnswers) {
  Answer(200, "application/json; charset=utf-8",
         R"([{"id":"42","organizationName":"Example","groupDomains":["a.example"],"extra":1}])");
  auto orgs = client_->CheckMatchingOrganization({"a.example"});
  ASSERT_TRUE(orgs.ok()) << orgs.error().message();
  ASSERT_EQ(orgs->size(), 1u);
  EXPECT_EQ((*orgs)[0].ID, "42");
  EXPECT_EQ((*orgs)[0].OrganizationName, "Example");

  Answer(200, "application/json",
         R"([{"transactionId":"t1","reviewGetDTOs":[{"reviewId":"r1","reviewValue":"v1"}]}])");
  auto reviews = client_->GetPendingReviews();
  ASSERT_TRUE(reviews.ok()) << reviews.error().message();
  ASSERT_EQ(reviews->size(), 1u);
  ASSERT_EQ((*reviews)[0].ReviewGetDTOs.size(), 1u);
  EXPECT_EQ((*reviews)[0].ReviewGetDTOs[0].ReviewValue, "v1");

  Answer(
      200, "application/json",
      R"([{"transactionId":"t1","transactionStatus":"Pending","isHighRisk":true,"user":{"a":1}}])");
  auto txs = client_->GetMyTransactions();
  ASSERT_TRUE(txs.ok()) << txs.error().message();
  ASSERT_EQ(txs->size(), 1u);
  EXPECT_TRUE((*txs)[0].IsHighRisk);
  EXPECT_EQ((*txs)[0].TransactionStatus, "Pending");

  // In the raw string \n is still a JSON escape of two characters. The decoder turns it into the
  // real line feed expected in PemBundle below.
  Answer(200, "application/json", R"({"pemBundle":"-----BEGIN CERTIFICATE-----\n"})");
  auto cert = client_->GetCertificate("t1");
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_EQ(cert->PemBundle, "-----BEGIN CERTIFICATE-----\n");
}

// An empty array is an answer like any other. The "response is nil" message is kept for the case
// of no response.
TEST_F(CallsTest, EmptyMatchingOrganizationListIsNotAnError) {
  Answer(200, "application/json", "[]");
  auto orgs = client_->CheckMatchingOrganization({"a.example"});
  ASSERT_TRUE(orgs.ok()) << orgs.error().message();
  EXPECT_TRUE(orgs->empty());
}

TEST_F(CallsTest, StatusFromFourHundredFails) {
  Answer(404, "application/json", R"({"message":"not found"})");
  auto cert = client_->GetCertificate("missing");
  ASSERT_FALSE(cert.ok());
  // Find gives the typed detail, or null when the error carries another type, so the assertion
  // must come before the fields are read.
  const auto* codeError = cert.error().Find<UnexpectedResponseCodeError>();
  ASSERT_NE(codeError, nullptr) << cert.error().message();
  EXPECT_EQ(codeError->Code, 404);
  EXPECT_EQ(codeError->Body, R"({"message":"not found"})");
  EXPECT_EQ(cert.error().message(),
            R"(unexpected response status code 404: {"message":"not found"})");

  // The status-only calls keep no body.
  for (auto call : {+[](Client& c) { return c.ApproveRequest("r", "m", "v"); },
                    +[](Client& c) { return c.TriggerValidation("o", "e"); }}) {
    // The unary plus turns each lambda above into a plain function pointer, giving both list
    // elements the same type. The 404 set at the top of the test still applies.
    Result<void> r = call(*client_);
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().Find<UnexpectedResponseCodeError>();
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Code, 404);
    EXPECT_EQ(e->Body, "");
    // The body is dropped, so the message ends right after the colon and space.
    EXPECT_EQ(r.error().message(), "unexpected response status code 404: ");
  }
}

TEST_F(CallsTest, ContentTypeMustNameJSONInLowerCase) {
  const std::string html = "<html><body>maintenance</body></html>";
  // The status is 200, so the failure can come only from the content type.
  Answer(200, "text/html; charset=utf-8", html);
  auto txs = client_->GetMyTransactions();
  ASSERT_FALSE(txs.ok());
  const auto* e = txs.error().Find<UnexpectedResponseContentTypeError>();
  ASSERT_NE(e, nullptr) << txs.error().message();
  EXPECT_EQ(e->ContentType, "text/html; charset=utf-8");
  // The body is kept in the detail only; the message points to it without quoting it.
  EXPECT_EQ(e->Body, html);
  EXPECT_EQ(txs.error().message(),
            "unexpected response content type: text/html; charset=utf-8 (find request body in "
            "this errors `body` field)");

  // The status-only calls never look at the answer below 400.
  EXPECT_TRUE(client_->ApproveRequest("r", "m", "v").ok());
  EXPECT_TRUE(client_->TriggerValidation("o", "e").ok());

  // The body is valid JSON for a list, so the refusal rests on the letter case of the header
  // alone.
  Answer(200, "Application/JSON", "[]");
  auto orgs = client_->GetOrganizations();
  ASSERT_FALSE(orgs.ok());
  e = orgs.error().Find<UnexpectedResponseContentTypeError>();
  ASSERT_NE(e, nullptr) << orgs.error().message();
  EXPECT_EQ(e->ContentType, "Application/JSON");
}

// Status and content type are fine in all three cases, so the decoder's own error must reach the
// caller unchanged: a record in place of a list, an object in a string field, and a string in a
// bool field.
TEST_F(CallsTest, AnswerOfTheWrongShapeFailsWithTheDecoderError) {
  Answer(200, "application/json", R"({"organizationId":"o1"})");
  auto orgs = client_->GetOrganizations();
  ASSERT_FALSE(orgs.ok());
  EXPECT_EQ(orgs.error().message(),
            "json: cannot unmarshal object into value of type []models.Organization");

  // The message names the struct and the JSON key, which tells a maintainer where in a nested
  // answer the mismatch lies.
  Answer(200, "application/json", R"([{"organization":{"id":1}}])");
  auto reviews = client_->GetPendingReviews();
  ASSERT_FALSE(reviews.ok());
  EXPECT_EQ(reviews.error().message(),
            "json: cannot unmarshal object into struct field ReviewResponse.organization of type "
            "string");

  Answer(200, "application/json", R"([{"isHighRisk":"yes"}])");
  auto txs = client_->GetMyTransactions();
  ASSERT_FALSE(txs.ok());
  EXPECT_EQ(txs.error().message(),
            "json: cannot unmarshal string into struct field TransactionResponse.isHighRisk of "
            "type bool");
}

TEST_F(CallsTest, CallsRunConcurrentlyOnOneClient) {
  // Set once before the threads start, so every call gets the same one-element list.
  Answer(200, "application/json", R"([{"organizationId":"o1","domain":"a.example"}])");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Threads only count their successes here, and the test thread checks the total once they are
  // done.
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto orgs = client_->GetOrganizations();
      if (orgs.ok() && orgs->size() == 1 && (*orgs)[0].Domain == "a.example") ++succeeded;
    });
  }
  // Joining comes before the counts are read, and also before `succeeded` goes out of scope, since
  // the threads hold it by reference.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads);
  // Eight calls must leave exactly eight records, so none was lost or sent twice.
  EXPECT_EQ(SentCalls().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace zavrin::client
