// The client's S/MIME calls and ZIP extractors against zavrin-sandbox over HTTPS, in both
// modes: what the sandbox issues, how the archive hooks and faults shape the answers, and what
// the extractors make of them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "client/apikey.h"
#include "client/client.h"
#include "extract/zip_extract.h"
#include "models/models.h"
#include "sandbox_fixture.h"
#include "support/log_capture.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;

constexpr const char* kKey = "sandbox-api-key-0123456789abcdef";
constexpr const char* kPickup = "pickup-S3cret-e2e";

client::SmimeBulkRequest row(bool withCSR) {
  client::SmimeBulkRequest r;
  r.FriendlyName = "Alice, \"A\"";
  r.Email = "alice@example.test";
  r.GivenName = "Alice";
  r.Surname = "Doe";
  r.CertType = "email_only";
  if (withCSR) {
    auto key = testsupport::NewECKey();
    auto req = testsupport::MakeRequest(key.get(), {.commonName = "alice@example.test"});
    r.CSR = testsupport::PemOf(req.get());
  } else {
    r.PickupPassword = kPickup;
  }
  return r;
}

// The rfc822Name entries of a PEM certificate.
std::vector<std::string> mailsOf(const std::string& pem) {
  std::vector<std::string> out;
  auto certs = testsupport::ReadCertificates(pem);
  if (certs.empty()) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certs.front().get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.rfc822Name)),
                       static_cast<size_t>(ASN1_STRING_length(g->d.rfc822Name)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class SmimeAgainstSandbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox = new Sandbox();
    const std::string error = sandbox->Start();
    ASSERT_EQ(error, "");
    setenv("SSL_CERT_FILE", sandbox->root_ca().c_str(), 1);
    setenv("ZAVRIN_BASE_URL", sandbox->base_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("ZAVRIN_BASE_URL");
    delete sandbox;
    sandbox = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sandbox, nullptr);
    sandbox->Reset();
  }

  static void Hooks(const json& doc) {
    httplib::Client mgmt(sandbox->mgmt_url());
    auto res = mgmt.Post("/smime/hooks", doc.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  static std::string Zip(const client::SmimeBulkRequest& r) {
    auto zip = client::CreateCMv1SmimeBulkZip(sandbox->base_url(), kKey, "42", false, r);
    EXPECT_TRUE(zip.ok()) << zip.error().message();
    return zip.ok() ? *zip : "";
  }

  static Sandbox* sandbox;
};
Sandbox* SmimeAgainstSandbox::sandbox = nullptr;

TEST_F(SmimeAgainstSandbox, EnterprisesOfEachSeedKey) {
  struct Case {
    const char* key;
    std::vector<std::string> ids;
  } cases[] = {
      {kKey, {"42", "43"}},
      {"sandbox-api-key-one-org-0123456789", {"42"}},
      {"sandbox-api-key-no-org-0123456789", {}},
      {"sandbox-api-key-duplicates-012345", {"43", "43"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = client::ListCMv1Enterprises(sandbox->base_url(), c.key, false);
    ASSERT_TRUE(got.enterprises.ok()) << got.enterprises.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *got.enterprises) ids.push_back(e.OrganizationID);
    EXPECT_EQ(ids, c.ids);
  }
  auto refused = client::ListCMv1Enterprises(sandbox->base_url(), "not-a-key-0123456789", false);
  ASSERT_FALSE(refused.enterprises.ok());
  EXPECT_EQ(refused.enterprises.error().message(),
            R"(unexpected response status code 401: {"message":"invalid API key"})");
  EXPECT_EQ(refused.body, R"({"message":"invalid API key"})");
}

TEST_F(SmimeAgainstSandbox, APIKeyArchiveWithAGeneratedKey) {
  const std::string zip = Zip(row(false));
  auto pkcs = extract::ExtractPKCSFromZip(zip);
  ASSERT_TRUE(pkcs.ok()) << pkcs.error().message();
  EXPECT_EQ(pkcs->kind, ".p12");

  auto pem = extract::ExtractFirstCertificatePEMFromZip(zip, kPickup);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(mailsOf(pem->certificate), std::vector<std::string>{"alice@example.test"});
  auto cert = testsupport::ReadCertificates(pem->certificate);
  ASSERT_EQ(cert.size(), 1u);
  tls::BioPtr bio(BIO_new_mem_buf(pem->privateKey.data(), static_cast<int>(pem->privateKey.size())));
  tls::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.front().get(), key.get()), 1);

  auto wrong = extract::ExtractFirstCertificatePEMFromZip(zip, "not the pickup password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind(
                "failed to decode pkcs12 file \"certificate.p12\" (wrong pickup password?): ", 0),
            0u);
}

TEST_F(SmimeAgainstSandbox, APIKeyArchiveForACSR) {
  const std::string zip = Zip(row(true));
  auto pkcs = extract::ExtractPKCSFromZip(zip);
  ASSERT_TRUE(pkcs.ok()) << pkcs.error().message();
  EXPECT_EQ(pkcs->kind, ".p7b");
  auto pem = extract::ExtractFirstCertificatePEMFromZip(zip, "");
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(pem->privateKey, "");
  // The PEM member holds the leaf and its chain, returned as they stand.
  EXPECT_EQ(testsupport::ReadCertificates(pem->certificate).size(), 3u);
  EXPECT_EQ(mailsOf(pem->certificate), std::vector<std::string>{"alice@example.test"});
}

TEST_F(SmimeAgainstSandbox, ArchiveShapesChosenThroughTheHooks) {
  struct Case {
    const char* what;
    json members;
    bool pemOK;
    std::string pemError;  // prefix, when !pemOK
    std::string pkcsKind;  // empty: ExtractPKCSFromZip fails
  } cases[] = {
      {"DER inside unrelated bytes, nested below a directory",
       json::array({{{"name", "out/"}, {"kind", "dir"}},
                    {{"name", "out/deep/blob.bin"}, {"kind", "der_in_junk"}}}),
       true, "", ""},
      {"PKCS#7 with the CA certificates first",
       json::array({{{"name", "chain.P7C"}, {"kind", "p7b"}}}), true, "", ".p7b"},
      {"legacy PKCS#12 ciphers", json::array({{{"name", "old.PFX"}, {"kind", "p12_legacy"}}}),
       true, "", ".p12"},
      {"a corrupt member, then DER", 
       json::array({{{"name", "bad.pem"}, {"kind", "corrupt"}}, {{"name", "c.der"}, {"kind", "der"}}}),
       true, "", ""},
      {"a directory by its attributes only",
       json::array({{{"name", "d.pem"}, {"kind", "dir_attr"}}}), false,
       "no certificate found in zip", ""},
      {"an empty member", json::array({{{"name", "empty.txt"}, {"kind", "empty"}}}), false,
       "no certificate found in zip (last pkcs7 parse error: ", ""},
      {"an oversized member", json::array({{{"name", "huge.p12"}, {"kind", "big"}}}), false,
       "failed to decode pkcs12 file \"huge.p12\"", ".p12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hooks({{"archive", c.members}});
    const std::string zip = Zip(row(false));
    auto pem = extract::ExtractFirstCertificatePEMFromZip(zip, kPickup);
    if (c.pemOK) {
      ASSERT_TRUE(pem.ok()) << pem.error().message();
      EXPECT_EQ(mailsOf(pem->certificate), std::vector<std::string>{"alice@example.test"});
    } else {
      ASSERT_FALSE(pem.ok());
      EXPECT_EQ(pem.error().message().substr(0, c.pemError.size()), c.pemError);
    }
    auto pkcs = extract::ExtractPKCSFromZip(zip);
    EXPECT_EQ(pkcs.ok() ? pkcs->kind : "", c.pkcsKind);
  }
}

TEST_F(SmimeAgainstSandbox, APIKeyRefusals) {
  sandbox->SetFault({{"rules",
                      {{{"path", "/cm/v1/bulk/create/smime"}, {"times", 1}, {"status", 403},
                        {"body", R"({"message":"no credit"})"}},
                       {{"path", "/cm/v1/bulk/create/smime"}, {"times", 1},
                        {"body", R"({"message":"queued"})"},
                        {"content_type", "application/json"}}}}});
  auto forbidden = client::CreateCMv1SmimeBulkZip(sandbox->base_url(), kKey, "42", false, row(false));
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().message(), R"(unexpected response status code 403: {"message":"no credit"})");
  auto json = client::CreateCMv1SmimeBulkZip(sandbox->base_url(), kKey, "42", false, row(false));
  ASSERT_FALSE(json.ok());
  const auto* type = json.error().Find<client::UnexpectedResponseContentTypeError>();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->Body, R"({"message":"queued"})");

  auto otherOrg = client::CreateCMv1SmimeBulkZip(
      sandbox->base_url(), "sandbox-api-key-one-org-0123456789", "43", false, row(false));
  ASSERT_FALSE(otherOrg.ok());
  EXPECT_EQ(otherOrg.error().Find<client::UnexpectedResponseCodeError>()->Code, 403);
}

TEST_F(SmimeAgainstSandbox, SessionModeBulkRequest) {
  auto admin = client::NewClient(kAdmin.email, kAdmin.password, kAdmin.totp_seed);
  ASSERT_TRUE(admin.ok()) << admin.error().message();

  auto withCSR = (*admin)->RequestSmimeBulkCertificates(kExampleOrgId, row(true));
  ASSERT_TRUE(withCSR.ok()) << withCSR.error().message();
  EXPECT_EQ(mailsOf(withCSR->Certificate), std::vector<std::string>{"alice@example.test"});
  EXPECT_FALSE(withCSR->Pkcs7.empty());
  EXPECT_EQ(withCSR->Pkcs12, "");

  auto generated = (*admin)->RequestSmimeBulkCertificates(kSecondOrgId, row(false));
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  EXPECT_FALSE(generated->Pkcs12.empty());
  EXPECT_NE(generated->TransactionID, withCSR->TransactionID);

  auto entries = (*admin)->GetSmimeBulkCertificateEntries();
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u);

  // The sandbox saw the CSV as the client rendered it.
  httplib::Client mgmt(sandbox->mgmt_url());
  auto seen = mgmt.Get("/smime/entries");
  ASSERT_TRUE(seen);
  json list = json::parse(seen->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["certificates"][0]["friendlyName"], "Alice, \"A\"");
  EXPECT_EQ(list[0]["certificates"][0]["givenName"], "Alice");
  EXPECT_EQ(list[1]["certificates"][0]["pickupPasswordSet"], true);

  Hooks({{"extra_entries", 1}});
  auto twoNew = (*admin)->RequestSmimeBulkCertificates(kExampleOrgId, row(true));
  ASSERT_FALSE(twoNew.ok());
  EXPECT_EQ(twoNew.error().message(), "unexpected number of new entries");

  auto notMine = (*admin)->RequestSmimeBulkCertificates("99", row(true));
  ASSERT_FALSE(notMine.ok());
  EXPECT_EQ(notMine.error().Find<client::UnexpectedResponseCodeError>()->Code, 403);
}

TEST_F(SmimeAgainstSandbox, TracesShowNoSecret) {
  testsupport::LogCapture log;
  auto admin = client::NewClient(kAdmin.email, kAdmin.password, kAdmin.totp_seed,
                                 {client::WithDebug(true)});
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  ASSERT_TRUE((*admin)->RequestSmimeBulkCertificates(kExampleOrgId, row(false)).ok());
  ASSERT_TRUE(client::ListCMv1Enterprises(sandbox->base_url(), kKey, true).enterprises.ok());
  ASSERT_TRUE(client::CreateCMv1SmimeBulkZip(sandbox->base_url(), kKey, "42", true, row(false)).ok());
  const std::string text = log.Text();
  EXPECT_NE(text.find("GetBulkCertificatesOfAnEntry"), std::string::npos);
  EXPECT_NE(text.find("/cm/v1/bulk/create/smime"), std::string::npos);
  for (const char* secret : {kKey, kPickup, kAdmin.password}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The entry's revocation code and key file are masked too.
  EXPECT_NE(text.find("\"revocationCode\":\"<masked>\""), std::string::npos);
  EXPECT_NE(text.find("\"pkcs12\":\"<masked>\""), std::string::npos);
}

}  // namespace
}  // namespace zavrin::e2e
