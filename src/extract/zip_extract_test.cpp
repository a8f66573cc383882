// The ZIP extractors and the DER scan over archives built here, with real PKCS#12, PKCS#7 and
// DER made with OpenSSL.
#include "extract/zip_extract.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "extract/der_scan.h"
#include "extract/hostile_archives_test.h"
#include "support/openssl.h"
#include "support/zip_archive.h"

namespace zavrin::extract {
namespace {

using testsupport::MakeZip;
using testsupport::ZipMember;

struct Identity {
  tls::EvpPkeyPtr key;
  tls::X509Ptr cert;
  std::string der;
  std::string pem;
};

Identity makeIdentity(const std::string& cn, bool ca, long serial) {
  Identity id;
  id.key = testsupport::NewECKey();
  id.cert =
      testsupport::MakeSelfSigned(id.key.get(), {.commonName = cn, .serial = serial, .ca = ca});
  id.der = testsupport::DerOf(id.cert.get());
  id.pem = testsupport::PemOf(id.cert.get());
  return id;
}

// A PKCS#12 archive of `id` protected with `password`; `legacy` picks RC2 and 3DES with SHA-1,
// the ciphers of older files, in place of OpenSSL's modern defaults.
std::string makePKCS12(const Identity& id, const std::string& password, bool withKey = true,
                       bool legacy = false) {
  if (legacy) {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
  }
  const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0;
  const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
  PKCS12* p12 = PKCS12_create(password.c_str(), "user", withKey ? id.key.get() : nullptr,
                              id.cert.get(), nullptr, keyNid, certNid, 0, 0, 0);
  if (p12 == nullptr) return {};
  unsigned char* out = nullptr;
  const int len = i2d_PKCS12(p12, &out);
  PKCS12_free(p12);
  std::string der(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return der;
}

// A PKCS#12 archive with a certificate and two private keys in one plain safe, MAC'd with
// `password`.
std::string makeTwoKeyPKCS12(const Identity& a, const Identity& b, const std::string& password) {
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  PKCS12_add_cert(&bags, a.cert.get());
  PKCS12_add_key(&bags, a.key.get(), 0, PKCS12_DEFAULT_ITER, -1, nullptr);
  PKCS12_add_key(&bags, b.key.get(), 0, PKCS12_DEFAULT_ITER, -1, nullptr);
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (p12 == nullptr) return {};
  PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
  unsigned char* out = nullptr;
  const int len = i2d_PKCS12(p12, &out);
  PKCS12_free(p12);
  std::string der(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return der;
}

// A certificates-only PKCS#7 signed-data structure holding `certs` in order.
std::string makePKCS7(const std::vector<const Identity*>& certs) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const Identity* c : certs) PKCS7_add_certificate(p7, c->cert.get());
  unsigned char* out = nullptr;
  const int len = i2d_PKCS7(p7, &out);
  PKCS7_free(p7);
  std::string der(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return der;
}

// An archive with no members: only the end-of-central-directory record.
std::string emptyArchive() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// `zip` with the stored data `needle` altered, so that its checksum no longer matches.
std::string corrupted(std::string zip, const std::string& needle) {
  const size_t at = zip.find(needle);
  if (at != std::string::npos) zip[at] ^= 0x01;
  return zip;
}

class ZipExtract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    user = new Identity(makeIdentity("user@example.com", false, 2));
    root = new Identity(makeIdentity("Example Root", true, 3));
    inter = new Identity(makeIdentity("Example Intermediate", true, 4));
  }
  static void TearDownTestSuite() {
    delete user;
    delete root;
    delete inter;
  }
  static Identity* user;
  static Identity* root;
  static Identity* inter;
};
Identity* ZipExtract::user = nullptr;
Identity* ZipExtract::root = nullptr;
Identity* ZipExtract::inter = nullptr;

TEST_F(ZipExtract, PKCSMemberChosenByNameAndKind) {
  const std::string p12 = makePKCS12(*user, "pw");
  struct Case {
    const char* what;
    std::string zip;
    std::string data;  // expected bytes; empty when an error is expected
    std::string kind;
    std::string error;
  } cases[] = {
      {"empty input", "", "", "", "zip is empty"},
      {"not a zip", "certainly not a zip archive", "", "", "Not a zip archive"},
      {"upper-case .PFX below a directory",
       MakeZip({{.name = "out/"}, {.name = "out/USER.PFX", .data = p12}}), p12, ".p12", ""},
      {"only a PEM member", MakeZip({{.name = "cert.pem", .data = user->pem}}), "", "",
       "no PKCS#12 or PKCS#7 file found in zip"},
      {"first kind wins, unexamined",
       MakeZip({{.name = "a.p7c", .data = "not pkcs7"}, {.name = "b.p12", .data = p12}}),
       "not pkcs7", ".p7b", ""},
      {"deflated .p7b", MakeZip({{.name = "x.P7B", .data = "chain", .deflate = true}}), "chain",
       ".p7b", ""},
      {"Unix directory attributes skip a .p12 name",
       MakeZip({{.name = "dir.p12", .data = "d", .attributes = {{3, 040755u << 16}}},
                {.name = "c.pfx", .data = "c"}}),
       "c", ".p12", ""},
      {"MS-DOS directory attribute skips a .p7b name",
       MakeZip({{.name = "dir.p7b", .data = "d", .attributes = {{0, 0x10}}},
                {.name = "c.p7b", .data = "c"}}),
       "c", ".p7b", ""},
      {"Unix file attributes do not",
       MakeZip({{.name = "f.p12", .data = "f", .attributes = {{3, 0100644u << 16}}}}), "f", ".p12",
       ""},
      {"the chosen member is corrupt",
       corrupted(MakeZip({{.name = "u.p12", .data = "pkcs12 bytes here"}}), "pkcs12 bytes here"),
       "", "", "CRC error"},
      {"no members", emptyArchive(), "", "", "no PKCS#12 or PKCS#7 file found in zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ExtractPKCSFromZip(c.zip);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->data, c.data);
    EXPECT_EQ(got->kind, c.kind);
  }
}

TEST_F(ZipExtract, LongMemberIsCutAtTheReadLimit) {
  const std::string big(kZipMemberReadLimit + 4096, 'A');
  auto got = ExtractPKCSFromZip(MakeZip({{.name = "big.p12", .data = big, .deflate = true}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->data.size(), 26214400u);
}

TEST_F(ZipExtract, PEMFromEachKindOfMember) {
  const std::string p12 = makePKCS12(*user, "pickup");
  const std::string junk = std::string("\x30\x82\xff\xff garbage", 12);
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string certificate;
    bool key = false;
  } cases[] = {
      {"PEM text after blank lines, trimmed, one line feed",
       {{.name = "cert.txt", .data = "\n\n  " + user->pem + "\n\n"}},
       user->pem},
      {"PEM text is returned whole",
       {{.name = "both.pem", .data = root->pem + user->pem}},
       root->pem + user->pem},
      {"PKCS#12 with the pickup password", {{.name = "User.P12", .data = p12}}, user->pem, true},
      {"PKCS#12 with legacy ciphers",
       {{.name = "old.pfx", .data = makePKCS12(*user, "pickup", true, true)}},
       user->pem,
       true},
      {"DER certificate", {{.name = "c.cer", .data = user->der}}, user->pem},
      {"PKCS#7: the end-entity certificate after a CA",
       {{.name = "chain.p7b", .data = makePKCS7({root, user})}},
       user->pem},
      {"PKCS#7 of CA certificates only: the first",
       {{.name = "chain.p7b", .data = makePKCS7({inter, root})}},
       inter->pem},
      {"DER certificate inside unrelated bytes",
       {{.name = "blob.bin", .data = junk + user->der + junk}},
       user->pem},
      {"scan prefers the end-entity certificate",
       {{.name = "blob.bin", .data = junk + root->der + "\x01" + user->der}},
       user->pem},
      {"directories and unreadable members are skipped",
       {{.name = "d/"},
        {.name = "dir.pem", .data = root->pem, .attributes = {{3, 040700u << 16}}},
        {.name = "c.der", .data = user->der, .deflate = true}},
       user->pem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ExtractFirstCertificatePEMFromZip(MakeZip(c.members), "pickup");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->certificate, c.certificate);
    if (!c.key) {
      EXPECT_EQ(got->privateKey, "");
      continue;
    }
    ASSERT_EQ(got->privateKey.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << got->privateKey;
    tls::BioPtr bio(
        BIO_new_mem_buf(got->privateKey.data(), static_cast<int>(got->privateKey.size())));
    tls::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), user->key.get()), 1);
  }
}

TEST_F(ZipExtract, PEMFailures) {
  const std::string p12 = makePKCS12(*user, "right");
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"empty input", "", "zip is empty"},
      {"not a zip", "PK but not a zip", "Not a zip archive"},
      {"wrong pickup password stops the walk",
       MakeZip({{.name = "out/u\"1.p12", .data = p12}, {.name = "c.pem", .data = user->pem}}),
       "failed to decode pkcs12 file \"out/u\\\"1.p12\" (wrong pickup password?): pkcs12: "
       "decryption password incorrect"},
      {"PKCS#12 without a key",
       MakeZip({{.name = "u.p12", .data = makePKCS12(*user, "pickup", false)}}),
       "failed to decode pkcs12 file \"u.p12\" (wrong pickup password?): pkcs12: private key "
       "missing"},
      {"PKCS#12 with two keys",
       MakeZip({{.name = "two.pfx", .data = makeTwoKeyPKCS12(*user, *root, "pickup")}}),
       "failed to decode pkcs12 file \"two.pfx\" (wrong pickup password?): pkcs12: expected "
       "exactly one key bag"},
      {"no members", emptyArchive(), "no certificate found in zip"},
      {"only directories", MakeZip({{.name = "a/"}, {.name = "a/b/"}}),
       "no certificate found in zip"},
      {"every member unreadable",
       corrupted(MakeZip({{.name = "c.der", .data = user->der}}), user->der.substr(40, 40)),
       "no certificate found in zip"},
      {"an empty member", MakeZip({{.name = "empty.bin"}}),
       "no certificate found in zip (last pkcs7 parse error: pkcs7: input data is empty)"},
      {"PKCS#7 without certificates", MakeZip({{.name = "none.p7b", .data = makePKCS7({})}}),
       "no certificate found in zip (last x509 parse error: x509: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ExtractFirstCertificatePEMFromZip(c.zip, "pickup");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
    if (c.error.find(": ") != std::string::npos && c.error.rfind("failed", 0) == 0) {
      ASSERT_NE(got.error().cause(), nullptr);
    }
  }
}

TEST_F(ZipExtract, ParseErrorsStayAttachedAsCauses) {
  auto got = ExtractFirstCertificatePEMFromZip(MakeZip({{.name = "x.txt", .data = "hello"}}), "");
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().message(), "no certificate found in zip (last pkcs7 parse error: " +
                                       got.error().cause()->message() + ")");
  EXPECT_EQ(got.error().cause()->message().rfind("pkcs7: ", 0), 0u);
}

// `der` with its outer length written in one byte more than it needs: BER, not DER.
std::string longerLength(const std::string& der) {
  const size_t k = static_cast<unsigned char>(der[1]) - 0x80;
  return std::string("\x30", 1) + static_cast<char>(0x80 + k + 1) + '\0' + der.substr(2);
}

// `der` with one unused bit declared in its signature BIT STRING and that bit set: DER demands
// unused bits be zero, so re-encoding the parsed certificate clears it.
std::string paddingBitSet(std::string der) {
  auto headerSize = [&](size_t p) { return hostile::DERHeaderSize(der, p); };
  auto contentSize = [&](size_t p) { return hostile::DERContentSize(der, p); };
  size_t p = headerSize(0);             // tbsCertificate
  p += headerSize(p) + contentSize(p);  // signature AlgorithmIdentifier
  p += headerSize(p) + contentSize(p);  // signature BIT STRING
  der[p + headerSize(p)] = '\x01';
  der.back() = static_cast<char>(der.back() | 0x01);
  return der;
}

std::vector<std::string> scanned(const std::string& data) {
  std::vector<std::string> out;
  auto found = scanDERCertificates(data);
  EXPECT_TRUE(found.ok()) << found.error().message();
  if (!found) return out;
  for (const auto& c : *found) out.push_back(testsupport::DerOf(c.get()));
  return out;
}

TEST_F(ZipExtract, ScanFindsEachCertificateOnceInOrder) {
  const std::string& a = user->der;
  const std::string& b = root->der;
  // A SEQUENCE wrapping a certificate and trailing bytes: the wrapper fails as a whole, the
  // certificate inside it is found.
  std::string wrapped = a + "tail";
  wrapped = std::string("\x30\x82", 2) + static_cast<char>(wrapped.size() >> 8) +
            static_cast<char>(wrapped.size() & 0xff) + wrapped;
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> found;
  } cases[] = {
      {"nothing", "", {}},
      {"shorter than five bytes", "\x30\x03\x30\x01", {}},
      {"one certificate exactly", a, {a}},
      {"two in order", b + "xx" + a, {b, a}},
      {"a duplicate once", a + a + b + a, {a, b}},
      {"nested in a failing SEQUENCE", "zz" + wrapped, {a}},
      {"indefinite and over-long lengths are skipped",
       std::string("\x30\x80\x00\x00", 4) + std::string("\x30\x85\x01\x02\x03\x04\x05", 7) + a,
       {a}},
      {"a length running past the end", std::string("\x30\x84\x7f\xff\xff\xff", 6) + a, {a}},
      {"every byte 0x30", std::string(4096, '\x30'), {}},
      {"cut short", a.substr(0, a.size() - 1), {}},
      // Parsed, but not DER: what would be re-encoded differs from the bytes found.
      {"a length in more bytes than it needs", longerLength(a) + b, {b}},
      {"a set padding bit in the signature", paddingBitSet(a) + b, {b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanned(c.data), c.found);
  }
}

}  // namespace
}  // namespace zavrin::extract
