#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client.h"

namespace zavrin::client {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Req = std::unique_ptr<X509_REQ, ReqFree>;

Key rsaKey() {
  static Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  return Key(EVP_PKEY_dup(key.get()));
}
Key ecKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A PKCS#10 request for `cn` (none when empty) with `sans` as subjectAltName (none when empty).
Req makeRequest(EVP_PKEY* key, const std::string& cn, const std::string& sans, const EVP_MD* md) {
  Req req(X509_REQ_new());
  X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
  if (!cn.empty()) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  if (!sans.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(
        exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str()));
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_set_pubkey(req.get(), key);
  EXPECT_GT(X509_REQ_sign(req.get(), key, md), 0);
  return req;
}

std::string der(X509_REQ* req) {
  unsigned char* out = nullptr;
  const int len = i2d_X509_REQ(req, &out);
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return s;
}

std::string pem(const std::string& type, const std::string& bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string certificatePEM(EVP_PKEY* key) {
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ca.example"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return pem("CERTIFICATE", bytes);
}

TEST(ParseCSR, ReturnsDERNamesAndCommonName) {
  struct Case {
    const char* name;
    Key key;
    const EVP_MD* md;
  };
  Case cases[] = {{"RSA SHA-256", rsaKey(), EVP_sha256()},
                  {"EC SHA-256", ecKey(), EVP_sha256()},
                  {"RSA SHA-1", rsaKey(), EVP_sha1()},
                  {"EC SHA-1", ecKey(), EVP_sha1()}};
  for (Case& c : cases) {
    Req req =
        makeRequest(c.key.get(), "www.example.org",
                    "DNS:www.example.org,IP:192.0.2.1,DNS:example.org,email:a@example.org", c.md);
    const std::string bytes = der(req.get());
    Result<CertificateRequest> r = ParseCSR(pem("CERTIFICATE REQUEST", bytes));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->der, bytes) << c.name;
    EXPECT_EQ(r->dnsNames, (std::vector<std::string>{"www.example.org", "example.org"})) << c.name;
    EXPECT_EQ(r->commonName, "www.example.org") << c.name;
  }
}

TEST(ParseCSR, WithoutNamesGivesEmptyFields) {
  Key key = ecKey();
  Req req = makeRequest(key.get(), "", "", EVP_sha256());
  Result<CertificateRequest> r = ParseCSR(pem("CERTIFICATE REQUEST", der(req.get())));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->dnsNames.empty());
  EXPECT_EQ(r->commonName, "");
}

TEST(ParseCSR, ReadsOnlyTheFirstPEMBlock) {
  Key key = ecKey();
  Req req = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_sha256());
  const std::string csr = pem("CERTIFICATE REQUEST", der(req.get()));
  const std::string cert = certificatePEM(key.get());

  Result<CertificateRequest> textBefore = ParseCSR("Subject: a.example\nsome notes\n" + csr);
  ASSERT_TRUE(textBefore.ok()) << textBefore.error().message();
  EXPECT_EQ(textBefore->commonName, "a.example");

  Result<CertificateRequest> laterBlocksIgnored = ParseCSR(csr + cert + "garbage");
  ASSERT_TRUE(laterBlocksIgnored.ok()) << laterBlocksIgnored.error().message();

  Result<CertificateRequest> certificateFirst = ParseCSR(cert + csr);
  ASSERT_FALSE(certificateFirst.ok());
  EXPECT_EQ(certificateFirst.error().message(), "failed to decode PEM block containing CSR");
}

TEST(ParseCSR, RejectsWhatIsNotAValidRequest) {
  Key key = rsaKey();
  Req req = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_sha256());
  std::string tampered = der(req.get());
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);  // last byte of the signature
  Key ec = ecKey();
  Req ecReq = makeRequest(ec.get(), "a.example", "DNS:a.example", EVP_sha256());
  std::string ecTampered = der(ecReq.get());
  ecTampered.back() = static_cast<char>(ecTampered.back() ^ 0x01);  // low byte of ECDSA s
  Req md5 = makeRequest(key.get(), "a.example", "DNS:a.example", EVP_md5());

  struct Case {
    const char* name;
    std::string input;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty", "", "failed to decode PEM block containing CSR"},
      {"not PEM", "this is not a certificate request\n",
       "failed to decode PEM block containing CSR"},
      {"other block type", pem("NEW CERTIFICATE REQUEST", der(req.get())),
       "failed to decode PEM block containing CSR"},
      {"garbage inside the block", pem("CERTIFICATE REQUEST", "\x30\x03\x02\x01\x00garbage"),
       "failed to parse CSR: "},
      {"trailing data", pem("CERTIFICATE REQUEST", der(req.get()) + "x"),
       "failed to parse CSR: trailing data"},
      {"tampered signature", pem("CERTIFICATE REQUEST", tampered), "CSR signature is invalid: "},
      {"tampered EC signature", pem("CERTIFICATE REQUEST", ecTampered),
       "CSR signature is invalid: signature verification failed"},
      {"MD5 signature", pem("CERTIFICATE REQUEST", der(md5.get())),
       "CSR signature is invalid: insecure signature algorithm"},
  };
  for (const Case& c : cases) {
    Result<CertificateRequest> r = ParseCSR(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace zavrin::client
