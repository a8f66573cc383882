// The provider against a real BIND named on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <atomic>
#include <thread>
#include <memory>

#include "base/strings.h"
#include "dns/dns.h"
#include "support/bind.h"

namespace zavrin::dns {
namespace {

using testsupport::BindKey;
using testsupport::BindServer;

// The tests share one named process and its zones, so a record left by one test would be found by
// the next. Tests that publish records therefore delete them before they end, and the checks with
// Dig compare the complete answer, where a leftover would show.
class AgainstBind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bind_ = new BindServer;
    // The text is empty on success. It is kept rather than asserted here because SetUp compares it
    // before every test, so a server that did not start fails each test with its reason.
    startError_ = new std::string(bind_->Start({"example.test", "second.test"}));
  }
  static void TearDownTestSuite() {
    delete bind_;
    delete startError_;
  }
  void SetUp() override { ASSERT_EQ(*startError_, "") << "named did not start"; }

  // The fields go by position: domain, Nameserver, TsigKeyName, TsigSecret, TsigSecretAlg and Net.
  // With Net empty, small messages go over UDP.
  static ProviderConfig zone(const std::string& domain, const BindKey& key) {
    return {domain, bind_->address(), key.name, key.secret, key.algorithm, ""};
  }
  static DNSProvider provider(std::vector<ProviderConfig> configs) {
    ProviderOptions options;
    options.resolver = bind_->address();
    return DNSProvider(std::move(configs), options);
  }
  static Record txt(const std::string& domain, const std::string& text) {
    auto record = NewTXTRecord(domain, text);
    EXPECT_TRUE(record.ok()) << record.error().message();
    return *record;
  }

  static BindServer* bind_;
  static std::string* startError_;
};
BindServer* AgainstBind::bind_ = nullptr;
std::string* AgainstBind::startError_ = nullptr;

TEST_F(AgainstBind, EveryAlgorithmAddsAndDeletes) {
  for (const BindKey& key : bind_->keys()) {
    SCOPED_TRACE(key.algorithm);
    const DNSProvider dns = provider({zone("example.test", key)});
    // The text differs per key: a key named "sha1-key." gives "ZAVRIN-sha1", so a record left by
    // the previous algorithm could not pass for this one's.
    const std::string code = "ZAVRIN-" + key.name.substr(0, key.name.find('-'));
    const Record record = txt("example.test", code);
    // The second Add runs only when the first has failed, since gtest evaluates the streamed
    // message on failure alone; a passing run sends one update.
    ASSERT_TRUE(dns.Add("example.test", {record}).ok()) << dns.Add("example.test", {record}).error().message();
    EXPECT_EQ(bind_->Dig("example.test", "TXT"), "\"" + code + "\"");
    auto deleted = dns.Delete("example.test.", {record});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    EXPECT_EQ(bind_->Dig("example.test", "TXT"), "");
  }
}

TEST_F(AgainstBind, AlgorithmNamesInCapitals) {
  BindKey md5 = bind_->key("hmac-md5.sig-alg.reg.int.");
  // This name in capitals is refused as unknown, whereas HMAC-SHA256. further down is accepted in
  // capitals, so a change to how algorithm names are compared must keep the two apart.
  md5.algorithm = "HMAC-MD5.SIG-ALG.REG.INT.";
  auto refused = provider({zone("example.test", md5)}).Add("example.test", {txt("example.test", "x")});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("unknown TSIG algorithm \"HMAC-MD5.SIG-ALG.REG.INT.\"; accepted: "));

  BindKey sha256 = bind_->key("hmac-sha256.");
  sha256.algorithm = "HMAC-SHA256.";
  const Record record = txt("example.test", "capitals");
  const DNSProvider dns = provider({zone("example.test", sha256)});
  auto added = dns.Add("example.test", {record});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(bind_->Dig("example.test", "TXT"), "\"capitals\"");
  EXPECT_TRUE(dns.Delete("example.test", {record}).ok());
}

// Add and Delete must fail with the same text. Each entry is a working one with at most one field
// changed, so the error comes from that field or, in the first case, from a domain without an
// entry.
TEST_F(AgainstBind, FailuresBeforeAnythingIsSent) {
  const BindKey& key = bind_->key("hmac-sha1.");
  struct Case {
    ProviderConfig config;
    const char* domain;
    const char* error;
  };
  ProviderConfig noDotKey = zone("example.test", key);
  noDotKey.TsigKeyName = "sha1-key";
  ProviderConfig noDotAlg = zone("example.test", key);
  noDotAlg.TsigSecretAlg = "hmac-sha1";
  // Base64 decoding reports the offset of the first byte it cannot take. In "not base64!" the
  // letters at 0 to 2 are valid and the blank at 3 is not; in "c2Vj=mV0" the first four characters
  // make a full group, so the padding at 4 has nothing to pad.
  ProviderConfig badSecret = zone("example.test", key);
  badSecret.TsigSecret = "not base64!";
  ProviderConfig badMd5Secret = zone("example.test", bind_->key("hmac-md5.sig-alg.reg.int."));
  badMd5Secret.TsigSecret = "c2Vj=mV0";
  const Case cases[] = {
      {zone("example.test", key), "other.test",
       "no matching DNS provider found for domain other.test"},
      {noDotKey, "example.test",
       "cannot encode the update: tsig_key_name \"sha1-key\" is not fully qualified; write it with "
       "the final dot: \"sha1-key.\""},
      {noDotAlg, "example.test",
       "cannot encode the update: tsig_secret_alg \"hmac-sha1\" is not fully qualified; write it "
       "with the final dot: \"hmac-sha1.\""},
      {badSecret, "example.test", "tsig secret: illegal base64 data at input byte 3"},
      {badMd5Secret, "example.test", "tsig secret: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const DNSProvider dns = provider({c.config});
    const Record record = txt(c.domain, "never-sent");
    auto added = dns.Add(c.domain, {record});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message(), c.error);
    auto deleted = dns.Delete(c.domain, {record});
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), c.error);
    // The check before a run finds the missing entry and the bad secret with the same error.
    const std::string error = c.error;
    auto checked = dns.CheckSecret(c.domain);
    // CheckSecret looks up the entry and decodes its secret and goes no further, so the two cases
    // with a missing final dot pass it although Add and Delete refuse them.
    if (error.rfind("no matching", 0) == 0 || error.rfind("tsig secret", 0) == 0) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message(), c.error);
    } else {
      EXPECT_TRUE(checked.ok());
    }
  }
}

TEST_F(AgainstBind, ServerRefusals) {
  const BindKey& key = bind_->key("hmac-sha512.");
  BindKey wrong = key;
  // Valid base64, so it passes the local decoding and the request goes out signed; the mismatch
  // shows only when the server checks the MAC.
  wrong.secret = "d3Sitbonj4RawwK8OUria83qJNHsV2CgsZ39gv1eFw==";
  struct Case {
    ProviderConfig config;
    const char* domain;
    const char* error;
  };
  // sub.example.test is matched to the example.test entry, which is why that case reaches the
  // server instead of failing for want of an entry.
  const Case cases[] = {
      // A zone that accepts no updates.
      {zone("locked.test", key), "locked.test", "bad return code: REFUSED"},
      // The zone section names the domain itself, which is no zone of this server.
      {zone("example.test", key), "sub.example.test", "bad return code: NOTAUTH"},
      // The server cannot check the request's MAC and answers with an unsigned TSIG record.
      {zone("example.test", wrong), "example.test",
       "tsig verification failed: bad signature (the server reports BADSIG)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto added = provider({c.config}).Add(c.domain, {txt(c.domain, "refused")});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message(), c.error);
  }
  EXPECT_EQ(bind_->Dig("locked.test", "TXT"), "");
}

// The server holds its keys by name without regard to case and signs its replies with the name
// as it holds it: a key named in capitals in the zones file still verifies those replies.
TEST_F(AgainstBind, KeyNamesCompareWithoutRegardToCase) {
  for (const char* algorithm : {"hmac-sha256.", "hmac-md5.sig-alg.reg.int."}) {
    SCOPED_TRACE(algorithm);
    BindKey key = bind_->key(algorithm);
    // The TSIG MAC covers the key name in its canonical lower-case form, so the server still
    // accepts a request signed under the capital name.
    key.name = AsciiUpper(key.name);
    const DNSProvider dns = provider({zone("example.test", key)});
    const Record record = txt("example.test", "ZAVRIN-capital-key");
    auto added = dns.Add("example.test", {record});
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(bind_->Dig("example.test", "TXT"), "\"ZAVRIN-capital-key\"");
    auto deleted = dns.Delete("example.test", {record});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
    EXPECT_EQ(bind_->Dig("example.test", "TXT"), "");
  }
}

// A signed refusal for a clock outside the fudge names the clock, not only the response code.
TEST_F(AgainstBind, ClockSkewIsNamed) {
  // At -3600 this host's clock is an hour slow, so the server's is "ahead of" it; at 3600 it is
  // "behind". Both are far outside the fudge of 300 seconds.
  for (int64_t skew : {-3600, 3600}) {
    SCOPED_TRACE(skew);
    ProviderOptions options;
    options.resolver = bind_->address();
    options.clock = [skew] {
      return static_cast<int64_t>(::time(nullptr)) + skew;
    };
    const DNSProvider dns({zone("example.test", bind_->key("hmac-sha256."))}, options);
    auto added = dns.Add("example.test", {txt("example.test", "ZAVRIN-skewed")});
    ASSERT_FALSE(added.ok());
    EXPECT_THAT(added.error().message(),
                ::testing::MatchesRegex("bad return code: NOTAUTH \\(the server reports BADTIME: its clock is "
                                        "36[0-9][0-9] seconds " +
                                        std::string(skew < 0 ? "ahead of" : "behind") +
                                        " this host's, more than the fudge of 300; check the clocks\\)"));
  }
  EXPECT_EQ(bind_->Dig("example.test", "TXT"), "");
}

// A record of several strings is found with its strings and deleted as the server holds it.
TEST_F(AgainstBind, ServedRecordsAreDeletedAsHeld) {
  const DNSProvider dns = provider({zone("example.test", bind_->key("hmac-sha256."))});
  // In master-file syntax these are two strings, an open parenthesis kept by its quotes, an
  // escaped backslash, and a string followed by an empty one. The third is held with one backslash
  // at its end, not two.
  const std::vector<std::string> texts = {"\"ZAVRIN-\" \"joined\"", "\"ZAVRIN-(open\"", "\"ZAVRIN-back\\\\\"",
                                          "\"ZAVRIN with; blanks\" \"\""};
  std::vector<Record> published;
  for (const std::string& text : texts) published.push_back(txt("example.test", text));
  ASSERT_TRUE(dns.Add("example.test", published).ok());

  auto served = dns.LookupTxtRecords("example.test");
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_EQ(served->size(), texts.size());
  std::vector<std::string> joined;
  for (const ServedTxt& s : *served) {
    joined.push_back(s.text);
    // The record is rebuilt from the separate strings, not from the joined text. A server deletes
    // a record only when its data is identical, and "ZAVRIN-joined" as one string differs from
    // "ZAVRIN-" and "joined". An update that deletes nothing still gets NOERROR, so the empty Dig
    // at the end is the real proof.
    auto record = NewTXTRecordFromStrings("example.test", s.strings);
    ASSERT_TRUE(record.ok()) << record.error().message();
    auto deleted = dns.Delete("example.test", {*record});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  }
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, (std::vector<std::string>{"ZAVRIN with; blanks", "ZAVRIN-(open", "ZAVRIN-back\\", "ZAVRIN-joined"}));
  EXPECT_EQ(bind_->Dig("example.test", "TXT"), "");
}

TEST_F(AgainstBind, TcpAndABracketedIPv6Server) {
  for (const char* net : {"tcp", "udp", "TCP"}) {
    SCOPED_TRACE(net);
    ProviderConfig config = zone("second.test", bind_->key("hmac-sha224."));
    config.Nameserver = "[::1]:" + std::to_string(bind_->port());
    config.Net = net;
    const DNSProvider dns = provider({config});
    const Record record = txt("second.test", "v6");
    auto added = dns.Add("second.test.", {record});
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(bind_->Dig("second.test", "TXT"), "\"v6\"");
    EXPECT_TRUE(dns.Delete("second.test", {record}).ok());
    EXPECT_EQ(bind_->Dig("second.test", "TXT"), "");
  }
}

TEST_F(AgainstBind, ACatchAllEntryServesEveryZone) {
  ProviderConfig any = zone("", bind_->key("hmac-sha384."));
  // The empty domain matches second.test. The locked.test entry stands first and must be passed
  // over, or the update would be sent with the wrong entry.
  const DNSProvider dns = provider({zone("locked.test", bind_->key("hmac-sha1.")), any});
  const Record record = txt("second.test", "catch-all");
  ASSERT_TRUE(dns.Add("second.test", {record}).ok());
  EXPECT_EQ(bind_->Dig("second.test", "TXT"), "\"catch-all\"");
  ASSERT_TRUE(dns.Delete("second.test", {record}).ok());
}

TEST_F(AgainstBind, LookupTxtJoinsStringsAndSkipsOtherTypes) {
  const DNSProvider dns = provider({zone("example.test", bind_->key("hmac-sha256."))});
  // The unquoted "ab cd" is stored as two strings and read back as "abcd", without the blank. The
  // CNAME goes out in the same update under another owner name, because a CNAME cannot share its
  // name with TXT records.
  auto records = std::vector<Record>{txt("example.test", "ab cd"), txt("example.test", "\"ef\"")};
  auto cname = Record::Parse("alias.example.test. CNAME target.elsewhere.");
  ASSERT_TRUE(cname.ok());
  records.push_back(*cname);
  ASSERT_TRUE(dns.Add("example.test", records).ok());

  auto texts = dns.LookupTxt("example.test");
  ASSERT_TRUE(texts.ok()) << texts.error().message();
  std::sort(texts->begin(), texts->end());  // the server may rotate the RRset
  EXPECT_EQ(*texts, (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(dns.LookupTxt("example.test.")->size(), 2u);

  // Finding nothing is a success with an empty list: a name with just a CNAME, a missing name, a
  // zone without TXT records and a name outside the server's zones. The response code is not
  // examined, so it does not become an error here.
  for (const char* name : {"alias.example.test", "missing.example.test", "locked.test", "not.served"}) {
    SCOPED_TRACE(name);
    auto none = dns.LookupTxt(name);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
  ASSERT_TRUE(dns.Delete("example.test", records).ok());
  EXPECT_TRUE(dns.LookupTxt("example.test")->empty());
}

TEST_F(AgainstBind, OneProviderServesSeveralThreadsAtOnce) {
  const DNSProvider dns = provider({zone("example.test", bind_->key("hmac-sha256.")),
                                    zone("second.test", bind_->key("hmac-md5.sig-alg.reg.int."))});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // Odd numbers use example.test with SHA-256, even ones second.test with MD5, so four threads
    // share each zone. Every text carries its own number, so a thread's Delete removes its own
    // record and not a neighbour's.
    threads.emplace_back([&, i] {
      const std::string domain = i % 2 ? "example.test" : "second.test";
      const Record record = txt(domain, "ZAVRIN-" + std::to_string(i));
      if (!dns.Add(domain, {record}).ok() || !dns.Delete(domain, {record}).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bind_->Dig("example.test", "TXT"), "");
  EXPECT_EQ(bind_->Dig("second.test", "TXT"), "");
}

}  // namespace
}  // namespace zavrin::dns
