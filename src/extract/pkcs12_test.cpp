// PKCS#12 decoding over files built here with OpenSSL: the iteration counts weighed before any
// derivation runs, and the certificate that goes with the key.
#include "extract/pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extract/hostile_archives_test.h"
#include "extract/zip_extract.h"
#include "support/openssl.h"
#include "support/zip_archive.h"

namespace zavrin::extract {
namespace {

// Builds PKCS#12 archives in memory, decodes them with the password they were built with, and
// compares either the exact error text or the key and certificates that come out. The fixture
// makes two unrelated key and certificate pairs, and each test chooses which certificates go in
// beside the user's key. One test also wraps an archive in a ZIP, to follow the same certificate
// choice through the PEM extraction.
const std::string kPassword = "pickup";

using hostile::PKCS12Counts;

// Borrows the raw pointers, so the fixture's owners must stay alive during the call. With `counts`
// left out, the struct's own defaults apply.
std::string makeFile(const std::vector<X509*>& certs, EVP_PKEY* key,
                     const PKCS12Counts& counts = {}) {
  return hostile::MakePKCS12(certs, key, kPassword, counts);
}

class PKCS12Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    userKey = testsupport::NewECKey();
    user =
        testsupport::MakeSelfSigned(userKey.get(), {.commonName = "user@example.com", .serial = 2});
    caKey = testsupport::NewECKey();
    // Self-signed with its own key, so it did not issue `user`: a certificate can be tied to the
    // private key only by its public key, not by a chain.
    ca = testsupport::MakeSelfSigned(caKey.get(),
                                     {.commonName = "Example CA", .serial = 3, .ca = true});
  }
  tls::EvpPkeyPtr userKey, caKey;
  tls::X509Ptr user, ca;
};

TEST_F(PKCS12Decode, IterationCountsAreWeighedBeforeAnyDerivation) {
  const std::string above = " is above the ceiling of 1000000";
  const std::string kdf = "pkcs12: key derivation iteration count ";
  // Only the fields a case names depart from the defaults. In the three-derivation case each
  // 900,000 passes the single ceiling, but together they make 2,700,000, above the 2,000,000
  // allowed over the file.
  struct Case {
    const char* what;
    PKCS12Counts counts;
    std::string error;
  } cases[] = {
      {"MAC at 20 million", {.mac = 20'000'000}, "pkcs12: MAC iteration count 20000000" + above},
      {"MAC at 2^63-1",
       {.mac = INT64_MAX},
       "pkcs12: MAC iteration count 9223372036854775807" + above},
      {"MAC at zero", {.mac = 0}, "pkcs12: MAC iteration count below one"},
      {"MAC negative", {.mac = -5}, "pkcs12: MAC iteration count below one"},
      {"PBKDF2 of the safe at 2^31-1", {.safe = INT32_MAX}, kdf + "2147483647" + above},
      {"PBKDF2 of the key at 2^31-1", {.key = INT32_MAX}, kdf + "2147483647" + above},
      {"the older scheme of the safe",
       {.safe = 50'000'000, .legacySafe = true},
       kdf + "50000000" + above},
      {"three derivations, each below the ceiling",
       {.mac = 900'000, .safe = 900'000, .key = 900'000},
       "pkcs12: the password derivations of this file take more than 2000000 iterations in total"},
      {"scrypt", {.scryptKey = true}, "pkcs12: key derivation other than PBKDF2 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = makeFile({user.get()}, userKey.get(), c.counts);
    // Stops here if the archive could not be built, so that a builder failure is not taken for a
    // refusal by the decoder.
    ASSERT_FALSE(file.empty());
    auto got = decodePKCS12(file, kPassword);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(PKCS12Decode, CountsInUsePass) {
  // The ceiling is inclusive: a count of exactly 1,000,000 must still decode.
  for (const PKCS12Counts& counts : {PKCS12Counts{}, PKCS12Counts{.macBuilt = 1'000'000}}) {
    auto got = decodePKCS12(makeFile({user.get()}, userKey.get(), counts), kPassword);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared with 1 because EVP_PKEY_eq can also return negative values, which would count as
    // true.
    EXPECT_EQ(EVP_PKEY_eq(got->key.get(), userKey.get()), 1);
  }
}

TEST_F(PKCS12Decode, TheKeysCertificateComesFirst) {
  // The CA certificate is passed first, so input order alone would put the wrong one at the front.
  auto got = decodePKCS12(makeFile({ca.get(), user.get()}, userKey.get()), kPassword);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->certificates.size(), 2u);
  EXPECT_EQ(X509_cmp(got->certificates[0].get(), user.get()), 0);
  EXPECT_EQ(X509_cmp(got->certificates[1].get(), ca.get()), 0);

  // The PEM extraction prints that certificate beside the key, not the first bag's.
  const std::string file = makeFile({ca.get(), user.get()}, userKey.get());
  // The ".p12" suffix sends the member to the PKCS#12 branch, which prints the front certificate.
  auto pem = ExtractFirstCertificatePEMFromZip(
      testsupport::MakeZip({{.name = "user.p12", .data = file}}), kPassword);
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(pem->certificate, testsupport::PemOf(user.get()));

  // A certificate is present here but holds another public key, so the mismatch is what gets
  // reported.
  auto none = decodePKCS12(makeFile({ca.get()}, userKey.get()), kPassword);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "pkcs12: no certificate matches the private key");
}

}  // namespace
}  // namespace zavrin::extract
