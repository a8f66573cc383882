/*
 * Builds signed requests in memory, wraps them as PEM and checks what ParseCSR makes of them.
 * Accepted input is compared field by field with what went into the request. Refused input is
 * matched by the start of its error message, which tells the step that stopped it. The one thing
 * kept here between tests is a cached RSA key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "support/openssl.h"

namespace zavrin::client {
namespace {

using Key = tls::EvpPkeyPtr;
using Req = tls::X509ReqPtr;
using testsupport::DerOf;
using testsupport::PemOf;

// Generating an RSA key is slow, so only the first call does it; each caller owns a duplicate and
// can free it without touching the cached key.
Key rsaKey() {
  static Key key = testsupport::NewRSAKey(2048);
  return Key(EVP_PKEY_dup(key.get()));
}
Key ecKey() { return testsupport::NewECKey(); }

// A PKCS#10 request for `cn` (none when empty) with `sans` as subjectAltName (none when empty).
Req makeRequest(EVP_PKEY* key, const std::string& cn, const std::string& sans, const EVP_MD* md) {
  Req req = testsupport::MakeRequest(key, {.organization = cn.empty() ? "" : "Example",
                                           .commonName = cn,
                                           .subjectAltName = sans,
                                           .digest = md});
  // ASSERT would need a function returning void, so a failed build is only recorded here and the
  // null request still goes back to the caller.
  EXPECT_TRUE(req) << "building or signing the request failed";
  return req;
}

std::string certificatePEM(EVP_PKEY* key) {
  return PemOf(testsupport::MakeSelfSigned(key, {.commonName = "ca.example"}).get());
}

TEST(ParseCSR, ReturnsDERNamesAndCommonName) {
  struct Case {
    const char* name;
    Key key;
    const EVP_MD* md;
  };
  // The SHA-1 rows must pass: insecureSignature refuses only MD2 and MD5.
  Case cases[] = {{"RSA SHA-256", rsaKey(), EVP_sha256()},
                  {"EC SHA-256", ecKey(), EVP_sha256()},
                  {"RSA SHA-1", rsaKey(), EVP_sha1()},
                  {"EC SHA-1", ecKey(), EVP_sha1()}};
  for (Case& c : cases) {
    Req req =
        makeRequest(c.key.get(), "www.example.org",
                    "DNS:www.example.org,IP:192.0.2.1,DNS:example.org,email:a@example.org", c.md);
    const std::string bytes = DerOf(req.get());
    Result<CertificateRequest> r = ParseCSR(PemOf("CERTIFICATE REQUEST", bytes));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->der, bytes) << c.name;
    // Of the four names only the two of type DNS remain, in request order.
    EXPECT_EQ(r->dnsNames, (std::vector<std::string>{"www.example.org", "example.org"})) << c.name;
    EXPECT_EQ(r->commonName, "www.example.org") << c.name;
  }
}

TEST(ParseCSR, WithoutNamesGivesEmptyFields) {
  Key key = ecKey();
  Req req = makeRequest(key.get(), "", "", EVP_sha256());
  Result<CertificateRequest> r = ParseCSR(PemOf("CERTIFICATE REQUEST", DerOf(req.get())));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->dnsNames.empty());
  EXPECT_EQ(r->commonName, "");
}

TEST(ParseCSR, ReadsOnlyTheFirstPEMBlock) {
  Key key = ecKey();
  Req req = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_sha256());
  const std::string csr = PemOf("CERTIFICATE REQUEST", DerOf(req.get()));
  const std::string cert = certificatePEM(key.get());

  Result<CertificateRequest> textBefore = ParseCSR("Subject: a.example\nsome notes\n" + csr);
  ASSERT_TRUE(textBefore.ok()) << textBefore.error().message();
  EXPECT_EQ(textBefore->commonName, "a.example");

  Result<CertificateRequest> laterBlocksIgnored = ParseCSR(csr + cert + "garbage");
  ASSERT_TRUE(laterBlocksIgnored.ok()) << laterBlocksIgnored.error().message();

  // The certificate is the first block and fails the type check; ParseCSR does not look for a
  // request behind it.
  Result<CertificateRequest> certificateFirst = ParseCSR(cert + csr);
  ASSERT_FALSE(certificateFirst.ok());
  EXPECT_EQ(certificateFirst.error().message(), "failed to decode PEM block containing CSR");
}

TEST(ParseCSR, RejectsWhatIsNotAValidRequest) {
  Key key = rsaKey();
  Req req = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_sha256());
  std::string tampered = DerOf(req.get());
  // Flipping one bit leaves the DER lengths intact, so the request still decodes and fails only at
  // X509_REQ_verify.
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);  // last byte of the signature
  Key ec = ecKey();
  Req ecReq = makeRequest(ec.get(), "a.example", "DNS:a.example", EVP_sha256());
  // ECDSA gives no reason of its own for a mismatch, so this case expects the fallback text of
  // takeOpenSSLError.
  std::string ecTampered = DerOf(ecReq.get());
  ecTampered.back() = static_cast<char>(ecTampered.back() ^ 0x01);  // low byte of ECDSA s
  Req md5 = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_md5());

  struct Case {
    const char* name;
    std::string input;
    std::string wantPrefix;
  };
  // For trailing data, a request of n bytes sits in a block of n + 1; d2i_X509_REQ consumes n, and
  // the difference is the error. Where a prefix ends in a colon, the text after it is left
  // unchecked.
  const Case cases[] = {
      {"empty", "", "failed to decode PEM block containing CSR"},
      {"not PEM", "this is not a certificate request\n",
       "failed to decode PEM block containing CSR"},
      {"other block type", PemOf("NEW CERTIFICATE REQUEST", DerOf(req.get())),
       "failed to decode PEM block containing CSR"},
      {"garbage inside the block", PemOf("CERTIFICATE REQUEST", "\x30\x03\x02\x01\x00garbage"),
       "failed to parse CSR: "},
      {"trailing data", PemOf("CERTIFICATE REQUEST", DerOf(req.get()) + "x"),
       "failed to parse CSR: trailing data"},
      {"tampered signature", PemOf("CERTIFICATE REQUEST", tampered), "CSR signature is invalid: "},
      {"tampered EC signature", PemOf("CERTIFICATE REQUEST", ecTampered),
       "CSR signature is invalid: signature verification failed"},
      {"MD5 signature", PemOf("CERTIFICATE REQUEST", DerOf(md5.get())),
       "CSR signature is invalid: insecure signature algorithm"},
  };
  for (const Case& c : cases) {
    Result<CertificateRequest> r = ParseCSR(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    // Searching from position 0 backwards can match only at the start, so 0 means the message
    // begins with wantPrefix.
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace zavrin::client
