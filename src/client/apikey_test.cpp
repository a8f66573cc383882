// The API-key calls against a stand-in for the CA's enterprise API on 127.0.0.1, and the walk
// over the enterprises answer.
#include "client/apikey.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/enterprises.h"
#include "support/log_capture.h"
#include "support/net.h"

namespace zavrin::client {
namespace {

// Feeds each body straight to parseEnterprises, without a server. A row with no expected error
// must succeed and give its ids in document order, duplicates included. An object without the
// exact key organizationId gives "", while an id of another type, or an element that is no object,
// gives nothing.
TEST(Enterprises, WalkOfTheJSONAnswer) {
  // 1,000,000 objects in the loop and one more at the end make 1,000,001, just past the bound of
  // 1,000,000 values.
  std::string manyObjects = "[";
  for (int i = 0; i < 1000000; ++i) manyObjects += "{},";
  manyObjects += "{}]";
  struct Case {
    std::string body;
    std::vector<std::string> ids;
    std::string error;  // expected prefix of the error; empty: success
    std::string cause = "";  // when set: the wrapped error's whole text
  } cases[] = {
      {"[]", {}, ""},
      {R"([{"organizationId":"a"},{"organizationId":"b"}])", {"a", "b"}, ""},
      {R"([{"organizationId":"  abc \t"}])", {"abc"}, ""},
      {R"([{"name":"no id"}])", {""}, ""},
      {R"([{"organizationId":42},{"organizationId":null},{"organizationId":{}},
           {"organizationId":"kept"}])",
       {"kept"}, ""},
      {R"(["text", 7, null, [{"organizationId":"inner"}], {"organizationId":"x"}])", {"x"}, ""},
      {R"([{"OrganizationId":"other case"}])", {""}, ""},
      {R"([{"organizationId":"d"},{"organizationId":"d"},{"organizationId":""}])",
       {"d", "d", ""}, ""},
      {R"({"organizationId":"a"})", {}, "unexpected enterprises response: expected json array"},
      {"null", {}, "unexpected enterprises response: expected json array"},
      {R"("text")", {}, "unexpected enterprises response: expected json array"},
      {"", {}, "failed to parse enterprises response json: "},
      {"[{]", {}, "failed to parse enterprises response json: "},
      // Refused by the bounds on every answer before a tree is built.
      {std::string(129, '[') + std::string(129, ']'), {},
       "failed to parse enterprises response json: ", "JSON nests deeper than 128"},
      {manyObjects, {}, "failed to parse enterprises response json: ",
       "JSON holds more than 1000000 values"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because the body made of many objects is about 3 MB and would flood a
    // failure message.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto got = parseEnterprises(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
      // rfind with position 0 is a starts-with test. Only the rows refused by the JSON parser must
      // wrap a cause; the row for a wrong top-level type checks the message alone.
      if (c.error.rfind("failed", 0) == 0) {
        ASSERT_NE(got.error().cause(), nullptr);
        // The expected prefix ends in ": ", so prefix plus cause must be the whole message, with
        // nothing between or after them.
        EXPECT_EQ(got.error().message(), c.error + got.error().cause()->message());
        if (!c.cause.empty()) {
          EXPECT_EQ(got.error().cause()->message(), c.cause);
        }
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.OrganizationID);
    EXPECT_EQ(ids, c.ids);
  }
}

// What the stand-in received, and what it answers.
struct Exchange {
  std::string method;
  std::string path;
  std::string apiKey;
  std::string contentType;
  std::vector<httplib::MultipartFormData> parts;
};

// Runs a real HTTP server on its own thread for each test. The handler records every request it
// gets and replies with whatever Answer set last, so a test sets the reply, makes the call and
// then reads Seen. Both threads touch the reply and the record, so mu_ guards them.
class EnterpriseAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler serves both routes and holds the lock throughout, so status, type and body come
    // from the same Answer call. A header that was not sent is recorded as "".
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      Exchange e{req.method, req.path, req.get_header_value("X-API-Key"),
                 req.get_header_value("Content-Type"), {}};
      // req.files is a map keyed by part name, so the parts are stored in name order ("File"
      // before "Value"), not in the order they were sent.
      for (const auto& [name, part] : req.files) e.parts.push_back(part);
      seen_.push_back(std::move(e));
      res.status = status_;
      res.set_content(body_, contentType_);
    };
    server_.Get("/cm/v1/admin/enterprises", handler);
    server_.Post("/cm/v1/bulk/create/smime", handler);
    // The system picks a free port, so tests running side by side do not collide. Binding comes
    // before the thread starts, so port_ is set by the time URL() is used.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop() makes listen_after_bind return, which lets join() finish. The join must come before
    // the fixture is destroyed, since destroying a joinable std::thread ends the program.
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string contentType, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    contentType_ = std::move(contentType);
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the caller can go through it while the server still
  // runs.
  std::vector<Exchange> Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A row that passes the certificate type check. Its password is an unusual text, so that
  // searching the trace for it cannot match by chance.
  static SmimeBulkRequest Row() {
    SmimeBulkRequest r;
    r.Email = "alice@example.com";
    r.PickupPassword = "pickup-S3cret-value";
    r.CertType = "email_only";
    return r;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Exchange> seen_;
  int status_ = 200;
  std::string contentType_ = "application/json";
  std::string body_ = "[]";
};

TEST_F(EnterpriseAPI, ListsWithTheKeyAndAnyCaseOfJSON) {
  // The upper-case type with a parameter must still count as JSON, because the check lowers the
  // case and looks for the type inside the header value.
  Answer(200, "APPLICATION/JSON; charset=utf-8", R"([{"organizationId":" org-1 "}])");
  auto got = ListCMv1Enterprises(URL(), "key-0123456789", false);
  ASSERT_TRUE(got.enterprises.ok()) << got.enterprises.error().message();
  ASSERT_EQ(got.enterprises->size(), 1u);
  EXPECT_EQ(got.enterprises->front().OrganizationID, "org-1");
  // The id is trimmed in the list, but the raw body keeps its blanks.
  EXPECT_EQ(got.body, R"([{"organizationId":" org-1 "}])");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].apiKey, "key-0123456789");
}

// Whatever goes wrong after an answer arrived, the body must come back next to the error, byte for
// byte. The rows cover a refusal by status, by content type, by the JSON parser and by the shape
// of the document.
TEST_F(EnterpriseAPI, ListFailuresKeepTheBodyOnceAnswered) {
  struct Case {
    int status;
    std::string type;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "application/json", R"({"message":"bad key"})",
       R"(unexpected response status code 401: {"message":"bad key"})"},
      {200, "text/html", "<html>login</html>",
       "unexpected response content type: text/html (find request body in this errors `body` "
       "field)"},
      {200, "application/json", "{not json", "failed to parse enterprises response json: "},
      {200, "application/json", "{}", "unexpected enterprises response: expected json array"},
      {200, "application/json", std::string(100000, '['),
       "failed to parse enterprises response json: JSON nests deeper than 128"},
      {401, "text/plain", "", "unexpected response status code 401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Answer(c.status, c.type, c.body);
    auto got = ListCMv1Enterprises(URL(), "key-0123456789", false);
    ASSERT_FALSE(got.enterprises.ok());
    // Compared as a prefix, because the row with broken JSON leaves out the parser's own words.
    EXPECT_EQ(got.enterprises.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(got.body, c.body);
  }
  Answer(401, "text/plain", "denied");
  auto denied = ListCMv1Enterprises(URL(), "key-0123456789", false);
  ASSERT_FALSE(denied.enterprises.ok());
  // Callers can also get the status and body from the typed error, without taking the message text
  // apart.
  const auto* code = denied.enterprises.error().Find<UnexpectedResponseCodeError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, 401);
  EXPECT_EQ(code->Body, "denied");
}

// A key of only white space is refused before a request is built, and a connection that fails
// leaves the body empty.
TEST_F(EnterpriseAPI, NothingSentWithoutAKeyAndNoBodyWithoutAnAnswer) {
  auto blank = ListCMv1Enterprises(URL(), " \t ", false);
  ASSERT_FALSE(blank.enterprises.ok());
  EXPECT_EQ(blank.enterprises.error().message(), "api key is required");
  EXPECT_TRUE(Seen().empty());

  // Nothing listens on this port, so the call fails while connecting.
  auto refused = ListCMv1Enterprises(
      "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()), "key-0123456789", false);
  ASSERT_FALSE(refused.enterprises.ok());
  EXPECT_EQ(refused.body, "");
}

TEST_F(EnterpriseAPI, BulkZipSendsTheTwoPartsAndReturnsTheBodyAsItCame) {
  // The length is given because the text holds a zero byte, where a plain C string would end. 14
  // counts the 13 written characters and the literal's closing zero, so the body also ends in a
  // zero byte.
  const std::string zip("PK\x03\x04\x00\xff binary", 14);
  Answer(200, "application/zip", zip);
  auto got = CreateCMv1SmimeBulkZip(URL(), "key-0123456789", "org-7", false, Row());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, zip);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].apiKey, "key-0123456789");
  // Only the start is compared, since the boundary after it is not fixed.
  EXPECT_EQ(seen[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(seen[0].parts.size(), 2u);
  // Told apart by name, because the recorded order is not the order of sending.
  for (const auto& part : seen[0].parts) {
    if (part.name == "Value") {
      EXPECT_EQ(part.content, "org-7");
      EXPECT_EQ(part.filename, "");
      EXPECT_EQ(part.content_type, "");
    } else {
      EXPECT_EQ(part.name, "File");
      EXPECT_EQ(part.filename, "bulk.csv");
      EXPECT_EQ(part.content_type, "text/csv");
      // The uploaded file must carry the real pickup password; the masked text is for the trace
      // alone.
      EXPECT_EQ(part.content, *RenderBulkCSV(Row()));
    }
  }

  // An empty body with status 200 is a success and gives an empty archive, not an error.
  Answer(200, "application/zip", "");
  auto empty = CreateCMv1SmimeBulkZip(URL(), "key-0123456789", "org-7", false, Row());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(EnterpriseAPI, BulkZipFailures) {
  // The type is compared exactly, so a difference in case alone is enough to refuse the row.
  SmimeBulkRequest badType = Row();
  badType.CertType = "Email_Only";
  struct Local {
    std::string key, org;
    SmimeBulkRequest row;
    std::string error;
  } local[] = {
      {"  ", "org", Row(), "api key is required"},
      {"key-0123456789", " ", Row(), "organization id is required"},
      {"key-0123456789", "org", badType, "invalid certificate type"},
  };
  for (const Local& c : local) {
    auto got = CreateCMv1SmimeBulkZip(URL(), c.key, c.org, false, c.row);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Checked after all three rows: none of these refusals may reach the server.
  EXPECT_TRUE(Seen().empty());

  Answer(500, "text/plain", "boom");
  auto failed = CreateCMv1SmimeBulkZip(URL(), "key-0123456789", "org", false, Row());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "unexpected response status code 500: boom");
  // A refusal with a body keeps its typed error, so that the command can show the body.
  ASSERT_NE(failed.error().Find<UnexpectedResponseCodeError>(), nullptr);
  EXPECT_EQ(failed.error().Find<UnexpectedResponseCodeError>()->Body, "boom");

  // With nothing in the body to show, the refusal is an error for the command to log.
  Answer(401, "text/plain", "");
  auto revoked = CreateCMv1SmimeBulkZip(URL(), "key-0123456789", "org", false, Row());
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().message(), "unexpected response status code 401: ");
  // The message is the same as that of the typed error, but Find must not see the type here.
  EXPECT_EQ(revoked.error().Find<UnexpectedResponseCodeError>(), nullptr);

  // JSON in place of the archive is a failure even with status 200. The error keeps the content
  // type as it was sent, though the comparison ignores case.
  Answer(200, "Application/JSON; charset=utf-8", R"({"error":"no credit"})");
  auto json = CreateCMv1SmimeBulkZip(URL(), "key-0123456789", "org", false, Row());
  ASSERT_FALSE(json.ok());
  const auto* type = json.error().Find<UnexpectedResponseContentTypeError>();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->ContentType, "Application/JSON; charset=utf-8");
  EXPECT_EQ(type->Body, R"({"error":"no credit"})");
}

// Makes both calls with tracing on and searches the captured log for the two secrets.
TEST_F(EnterpriseAPI, TraceMasksTheKeyAndThePickupPassword) {
  testsupport::LogCapture log;
  Answer(200, "application/json", "[]");
  ASSERT_TRUE(ListCMv1Enterprises(URL(), "key-trace-0123456789", true).enterprises.ok());
  Answer(200, "application/zip", "PK");
  ASSERT_TRUE(CreateCMv1SmimeBulkZip(URL(), "key-trace-0123456789", "org", true, Row()).ok());
  const std::string text = log.Text();
  // These three checks show that the trace was written at all; without them an empty log would
  // pass the two checks below.
  EXPECT_NE(text.find("/cm/v1/admin/enterprises"), std::string::npos) << text;
  EXPECT_NE(text.find("/cm/v1/bulk/create/smime"), std::string::npos) << text;
  EXPECT_NE(text.find("bulk.csv"), std::string::npos) << text;
  EXPECT_EQ(text.find("key-trace-0123456789"), std::string::npos) << text;
  EXPECT_EQ(text.find("pickup-S3cret-value"), std::string::npos) << text;
}

}  // namespace
}  // namespace zavrin::client
