// The session-mode S/MIME bulk calls against a fake CA on 127.0.0.1: new-entry detection, the
// wire form of the three calls, their errors and the locks they hold.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/fake_ca_test.h"
#include "models/models.h"

namespace zavrin::client {
namespace {

using testing::FakeCA;

constexpr const char* kList = "/api/OrganizationAdmin/GetBulkCertificateEntries";
constexpr const char* kUpload = "/api/OrganizationAdmin/CreateBulkCertificatesSMIME";
constexpr const char* kEntry = "/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry";

// Keeps the order and the duplicates of ids, which the detection cases depend on.
std::string listJSON(const std::vector<std::string>& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back({{"id", id}, {"userEmail", "a@example.com"}});
  return list.dump();
}

// A row that the renderer accepts; tests for refused input change one field of it.
SmimeBulkRequest row() {
  SmimeBulkRequest r;
  r.FriendlyName = "Alice, A.";
  r.Email = "alice@example.com";
  r.CertType = "email_only";
  r.PickupPassword = "pickup-S3cret-value";
  return r;
}

struct Call {
  std::string path;
  httplib::Request request;
};

// A client logged in to a fake CA whose bulk paths answer from the fields below.
class SmimeBulk : public ::testing::Test {
 protected:
  // The handler records the call, runs the hook and only then picks the answer, so a hook can
  // change the answer to the very request it was called for. The handler runs on the server's side
  // while the test thread reads the records, hence mu_.
  void SetUp() override {
    ca_.OnCall([this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&)> hook;
      {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back({req.path, req});
        // The hook is copied under the lock but run without it, because a hook may lock mu_ itself
        // and a std::mutex cannot be locked twice by one thread.
        hook = onRequest;
      }
      if (hook) hook(req);
      std::lock_guard<std::mutex> g(mu_);
      if (req.path == kList) {
        const size_t n = listings_++;
        // With two listings, calls 0 and 1 get the first and the second, and call 2 gets the
        // second again. The vector must not be empty, since back() needs an element.
        const std::string body = n < lists.size() ? lists[n] : lists.back();
        res.set_content(body, listType);
      } else if (req.path == kUpload) {
        res.status = uploadStatus;
        res.set_content(uploadBody, "text/html");
      } else if (req.path == kEntry) {
        res.set_content(entryBody, "application/json; charset=utf-8");
      }
    });
    auto made = NewClient("admin@example.com", "pw", "", {WithEnvironment("production")});
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = std::move(made).value();
  }

  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.path);
    return out;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  FakeCA ca_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<Call> calls_;
  size_t listings_ = 0;
  // Answers, in order, of the listing calls (the last one repeats).
  std::vector<std::string> lists = {"[]"};
  std::string listType = "application/json; charset=utf-8";
  int uploadStatus = 200;
  // Deliberately not JSON: the request has to succeed without reading this body.
  std::string uploadBody = "<html>not json</html>";
  std::string entryBody = R"([{"id":"C","certificate":"CERT","pkcs7":"P7","pkcs12":"UDEy"}])";
  std::function<void(const httplib::Request&)> onRequest;
};

TEST_F(SmimeBulk, TakesTheOneNewEntry) {
  // Besides the plain cases, the table covers an entry that vanishes while another appears, one ID
  // listed twice, and IDs that differ only in case, which count as different.
  struct Case {
    std::vector<std::string> first, second;
    std::string error;  // empty: the entry "C" is fetched
  } cases[] = {
      {{"A", "B"}, {"A", "B", "C"}, ""},
      {{}, {"C"}, ""},
      {{"A", "B"}, {"C", "B"}, ""},
      {{"A", "B"}, {"A", "B"}, "unexpected number of new entries"},
      {{"A", "B"}, {"A", "B", "C", "D"}, "unexpected number of new entries"},
      {{"A"}, {"A", "C", "C"}, "unexpected number of new entries"},
      {{"a"}, {"A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(listJSON(c.second));
    {
      std::lock_guard<std::mutex> g(mu_);
      lists = {listJSON(c.first), listJSON(c.second)};
      // Without this reset the next case would start at its second listing and find nothing new.
      listings_ = 0;
      calls_.clear();
    }
    auto got = client_->RequestSmimeBulkCertificates("group-1", row());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      // When the count is not one, the request stops after the second listing and fetches no
      // entry.
      EXPECT_EQ(Paths(), (std::vector<std::string>{kList, kUpload, kList}));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The ID comes from the entry answer, not from the listing. That answer is fixed, so this is
    // "C" even in the last case, where "A" is the entry asked for.
    EXPECT_EQ(got->TransactionID, "C");
    EXPECT_EQ(got->Certificate, "CERT");
    EXPECT_EQ(got->Pkcs7, "P7");
    EXPECT_EQ(got->Pkcs12, "UDEy");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    // Works out the new ID from the second listing: a single ID is the new one, a leading "C" is
    // the new one, otherwise it is the last. This gives C, C, C and A for the four successful
    // cases.
    const std::string fetched = c.second.size() == 1 ? c.second[0]
                                : c.second[0] == "C"  ? "C"
                                                      : c.second.back();
    EXPECT_EQ(nlohmann::json::parse(calls[3].request.body), nlohmann::json({{"id", fetched}}));
  }
}

TEST_F(SmimeBulk, WireFormOfTheThreeCalls) {
  lists = {"[]", listJSON({"C"})};
  ASSERT_TRUE(client_->RequestSmimeBulkCertificates("group-1", row()).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Calls 0, 2 and 3 are the two listings and the entry fetch; call 1 is the upload, which has a
  // different form.
  for (size_t i : {0, 2, 3}) {
    EXPECT_EQ(calls[i].request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(calls[i].request.get_header_value("Accept"), "application/json");
  }
  const httplib::Request& upload = calls[1].request;
  EXPECT_EQ(upload.method, "POST");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // generated boundary open.
  EXPECT_EQ(upload.get_header_value("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_FALSE(upload.has_header("Accept"));
  EXPECT_EQ(upload.get_header_value("Authorization"), ca_.token);
  ASSERT_EQ(upload.files.size(), 2u);
  const auto& group = upload.get_file_value("groupId");
  EXPECT_EQ(group.content, "group-1");
  // The group is a plain form field, without file name or type, while the CSV travels as a file
  // part.
  EXPECT_EQ(group.filename, "");
  EXPECT_EQ(group.content_type, "");
  const auto& csv = upload.get_file_value("csv");
  EXPECT_EQ(csv.filename, "bulk.csv");
  EXPECT_EQ(csv.content_type, "text/csv");
  // The expected text comes from the same renderer, so this checks that the CSV arrives unchanged,
  // not that its format is right.
  EXPECT_EQ(csv.content, *RenderBulkCSV(row()));
}

TEST_F(SmimeBulk, Pkcs12OnlyWhenText) {
  lists = {"[]", listJSON({"C"})};
  for (const char* pkcs12 : {"null", "12", "{}", "[\"x\"]"}) {
    SCOPED_TRACE(pkcs12);
    {
      std::lock_guard<std::mutex> g(mu_);
      entryBody = std::string(R"([{"id":"C","certificate":"","pkcs12":)") + pkcs12 + "}]";
      // Otherwise the second round would get listing "C" both before and after the upload, count
      // no new entry and fail.
      listings_ = 0;
    }
    auto got = client_->RequestSmimeBulkCertificates("g", row());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Pkcs12, "");
    EXPECT_EQ(got->Certificate, "");
  }
}

TEST_F(SmimeBulk, Failures) {
  SmimeBulkRequest badType = row();
  // The trailing space is the point: certificate types must match exactly, and a refusal leaves no
  // call behind.
  badType.CertType = "email_only ";
  auto refused = client_->RequestSmimeBulkCertificates("g", badType);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid certificate type");
  EXPECT_TRUE(Paths().empty());

  uploadStatus = 500;
  uploadBody = "server trouble";
  auto failed = client_->RequestSmimeBulkCertificates("g", row());
  ASSERT_FALSE(failed.ok());
  const auto* code = failed.error().Find<UnexpectedResponseCodeError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, 500);
  EXPECT_EQ(code->Body, "server trouble");
  // A failed upload ends the request, with no second listing.
  EXPECT_EQ(Paths(), (std::vector<std::string>{kList, kUpload}));

  calls_.clear();
  // Now the first listing already fails on its content type, so nothing may be uploaded.
  listType = "text/plain";
  auto listing = client_->RequestSmimeBulkCertificates("g", row());
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().message(),
            "unexpected response content type: text/plain (find request body in this errors "
            "`body` field)");
  EXPECT_EQ(Paths(), (std::vector<std::string>{kList}));
}

TEST_F(SmimeBulk, StandAloneCalls) {
  // A JSON null in place of the list reads as an empty list, not as an error.
  lists = {"null"};
  auto none = client_->GetSmimeBulkCertificateEntries();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  lists = {listJSON({"x", "y"})};
  listings_ = 0;
  auto two = client_->GetSmimeBulkCertificateEntries();
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, "y");

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[]", "no certificate found"},
      {"null", "no certificate found"},
      {R"([{"id":"a"},{"id":"b"}])", "multiple certificates found"},
      {R"([{"id":7}])", "json: cannot unmarshal number into struct field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    entryBody = c.body;
    auto got = client_->GetSingleSmimeBulkCertificateEntry("a");
    ASSERT_FALSE(got.ok());
    // Compares only the start of the message, so further detail after the expected text is
    // allowed.
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
  entryBody = R"([{"id":"a","serial":"01"}])";
  auto one = client_->GetSingleSmimeBulkCertificateEntry("a");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Serial, "01");
}

// A login (which takes the session lock exclusively) that starts during the upload waits for
// the whole request, the second listing and the entry fetch included.
TEST_F(SmimeBulk, HoldsTheSessionLockForTheWholeRequest) {
  lists = {"[]", listJSON({"C"})};
  std::atomic<bool> loginRan{false};
  std::atomic<bool> loginBeforeEnd{false};
  std::thread login;
  onRequest = [&](const httplib::Request& req) {
    if (req.path == kUpload) {
      login = std::thread([&] {
        // Blocks until the request gives up its shared lock. Starting it from the upload's hook
        // ensures that the request already holds that lock.
        std::unique_lock exclusive(ClientTestPeer::LoginLock(*client_));
        loginRan = true;
      });
      // Give the login every chance to get in between, were the lock not held.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (req.path == kEntry && loginRan) {
      loginBeforeEnd = true;
    }
  };
  ASSERT_TRUE(client_->RequestSmimeBulkCertificates("g", row()).ok());
  // The login can finish only after the request has returned, so it must be joined before loginRan
  // is checked.
  login.join();
  EXPECT_TRUE(loginRan);
  EXPECT_FALSE(loginBeforeEnd);
}

// Two bulk requests on one client never overlap: each sees only its own entry as new.
TEST_F(SmimeBulk, BulkRequestsOnOneClientTakeTurns) {
  // The fake CA's entries: each upload appends e0, e1 and so on. The first request sees an empty
  // list and then e0, the next sees e0 and then e0, e1. If two requests overlapped, both could
  // list before either upload and then each count two new entries.
  std::vector<std::string> store;
  onRequest = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> g(mu_);
    if (req.path == kUpload) store.push_back("e" + std::to_string(store.size()));
    lists = {listJSON(store)};
    listings_ = 0;
    // Answers with the latest entry whatever id was asked for, which is right only while the
    // requests take turns.
    entryBody = R"([{"id":")" + (store.empty() ? std::string() : store.back()) + R"("}])";
  };
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of ids, so no lock is needed.
    threads.emplace_back([&, i] {
      auto got = client_->RequestSmimeBulkCertificates("g", row());
      ids[i] = got.ok() ? got->TransactionID : got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  // The order in which the threads get their turn is not fixed, so only the set of IDs is
  // compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
  auto paths = Paths();
  // Four requests of four calls each. Every block of four must be one complete sequence; a call
  // from another request in between would break it.
  ASSERT_EQ(paths.size(), 16u);
  for (size_t i = 0; i < paths.size(); i += 4) {
    EXPECT_EQ(std::vector<std::string>(paths.begin() + i, paths.begin() + i + 4),
              (std::vector<std::string>{kList, kUpload, kList, kEntry}));
  }
}

}  // namespace
}  // namespace zavrin::client
