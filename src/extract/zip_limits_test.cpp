// The limits of the ZIP extraction over hostile archives built here: entries that share data,
// too many entries, decompression past the total, PKCS#7 structures of too many certificates,
// and scans that would parse without end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/der_scan.h"
#include "extract/hostile_archives_test.h"
#include "extract/zip_extract.h"
#include "support/openssl.h"
#include "support/zip_archive.h"

namespace zavrin::extract {
namespace {

using testsupport::MakeZip;
using testsupport::ZipMember;

constexpr size_t kMiB = 1024 * 1024;

class ZipLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = testsupport::NewECKey().release();
    cert =
        testsupport::MakeSelfSigned(key, {.commonName = "user@example.com", .serial = 7}).release();
    der = new std::string(testsupport::DerOf(cert));
  }
  static void TearDownTestSuite() {
    X509_free(cert);
    EVP_PKEY_free(key);
    delete der;
  }
  static EVP_PKEY* key;
  static X509* cert;
  static std::string* der;
};
EVP_PKEY* ZipLimits::key = nullptr;
X509* ZipLimits::cert = nullptr;
std::string* ZipLimits::der = nullptr;

std::string pemError(const std::string& zip) {
  auto got = ExtractFirstCertificatePEMFromZip(zip, "pickup");
  return got.ok() ? "ok: " + got->certificate : got.error().message();
}

std::string pkcsError(const std::string& zip) {
  auto got = ExtractPKCSFromZip(zip);
  return got.ok() ? "ok: " + got->kind : got.error().message();
}

TEST_F(ZipLimits, EntriesWhoseDataOverlapAreRefused) {
  const std::string shared = hostile::SharedEntries(40, 25 * kMiB);
  EXPECT_LT(shared.size(), 64u * 1024);
  const std::string junk = "no certificate here";
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"forty directory entries naming one local entry", shared,
       "zip refused: entries \"m0.bin\" and \"m1.bin\" overlap"},
      {"a local entry inside the data of one read before", hostile::EntryInsideAnother(junk, false),
       "zip refused: entries \"outer.bin\" and \"inner.bin\" overlap"},
      {"a local entry inside the data of one read after", hostile::EntryInsideAnother(junk, true),
       "zip refused: entries \"inner.bin\" and \"outer.bin\" overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pemError(c.zip), c.error);
  }
  // Members laid out one after another, as every writer does, are no overlap.
  EXPECT_EQ(pemError(hostile::DistinctBombs(2, 1000)),
            "no certificate found in zip (last pkcs7 parse error: pkcs7: nested asn1 error)");
}

TEST_F(ZipLimits, EntryCountAndDirectorySizeAreBounded) {
  std::vector<ZipMember> many;
  for (size_t i = 0; i < kZipMaxEntries; ++i) many.push_back({.name = std::to_string(i) + ".txt"});
  EXPECT_EQ(pemError(MakeZip(many)),
            "no certificate found in zip (last pkcs7 parse error: pkcs7: "
            "input data is empty)");
  many.push_back({.name = "last.p12"});
  EXPECT_EQ(pemError(MakeZip(many)), "zip refused: 257 entries, more than 256");
  EXPECT_EQ(pkcsError(MakeZip(many)), "zip refused: 257 entries, more than 256");

  // Long names make a directory of 1.2 MiB with few entries.
  std::vector<ZipMember> longNames;
  for (char c = 'a'; c < 'a' + 20; ++c) longNames.push_back({.name = std::string(60000, c)});
  EXPECT_EQ(pemError(MakeZip(longNames)), "zip refused: its directory takes more than 1 MiB");
}

TEST_F(ZipLimits, DecompressionIsBoundedOverAllMembers) {
  // Two members at the member read limit fit the total; a third is refused, and so is the
  // 40-member bomb.
  const std::string none = "no certificate found in zip";
  EXPECT_EQ(pemError(hostile::DistinctBombs(2, 25 * kMiB)).substr(0, none.size()), none);
  const std::string refused = "zip refused: members decompress to more than 64 MiB in total";
  EXPECT_EQ(pemError(hostile::DistinctBombs(3, 25 * kMiB)), refused);
  EXPECT_EQ(pemError(hostile::DistinctBombs(40, 25 * kMiB)), refused);
  // A member cut at the member limit still counts only what was read of it.
  EXPECT_EQ(pemError(hostile::DistinctBombs(2, 30 * kMiB)).substr(0, none.size()), none);
  // Where the refusal stops the walk, a later certificate is not reached.
  hostile::ZipParts parts = hostile::Split(hostile::DistinctBombs(3, 25 * kMiB));
  const hostile::ZipParts pem =
      hostile::Split(MakeZip({{.name = "c.pem", .data = testsupport::PemOf(cert)}}));
  parts.entries.push_back(
      hostile::Reentry(pem.entries.front(), static_cast<uint32_t>(parts.body.size()), "c.pem"));
  parts.body += pem.body;
  EXPECT_EQ(pemError(hostile::Join(parts)), refused);
}

TEST_F(ZipLimits, PKCS7CertificatesAreCountedBeforeDecoding) {
  const std::string refused =
      "failed to read certificates of \"many.p7b\": pkcs7: more than 1000 certificates and CRLs";
  X509_CRL* crl = hostile::SmallCRL(key);
  struct Case {
    const char* what;
    std::string p7;
    std::string result;
  } cases[] = {
      {"at the budget", hostile::ManyCertificatesPKCS7(cert, 1000), "ok"},
      {"one past it", hostile::ManyCertificatesPKCS7(cert, 1001), refused},
      {"one past it, indefinite lengths", hostile::ManyCertificatesPKCS7(cert, 1001, true),
       refused},
      {"the 60,000 of the probe", hostile::ManyCertificatesPKCS7(cert, 60000), refused},
      {"CRLs count too", hostile::ManyCertificatesPKCS7(cert, 1, false, crl, 1000), refused},
      {"certificates and CRLs at the budget",
       hostile::ManyCertificatesPKCS7(cert, 1, false, crl, 999), "ok"},
  };
  X509_CRL_free(crl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.p7.empty());
    const std::string got =
        pemError(MakeZip({{.name = "many.p7b", .data = c.p7, .deflate = true}}));
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
}

TEST_F(ZipLimits, ScansSpendOneBudgetPerArchive) {
  // Nested candidates: each parses whole and is refused for its encoding, so each costs as much
  // as everything inside it.
  const std::string nested = hostile::NestedCertificates(*der, 25 * kMiB);
  EXPECT_EQ(pemError(MakeZip({{.name = "nested.bin", .data = nested, .deflate = true}})),
            "failed to read certificates of \"nested.bin\": der scan: certificate candidates of "
            "more than 104857600 bytes in total");
  // Members that each stay inside the attempts spend them together.
  const std::string padded = "zz" + hostile::PaddedCertificates(*der, 3000);
  EXPECT_EQ(pemError(MakeZip({{.name = "a.bin", .data = padded},
                              {.name = "b.bin", .data = padded},
                              {.name = "c.pem", .data = testsupport::PemOf(cert)}})),
            "failed to read certificates of \"b.bin\": der scan: more than 5000 certificate "
            "candidates");
  EXPECT_EQ(pemError(MakeZip({{.name = "a.bin", .data = padded},
                              {.name = "c.pem", .data = testsupport::PemOf(cert)}})),
            "ok: " + testsupport::PemOf(cert));
}

// Distinct certificates of one key, by serial.
std::vector<std::string> distinctCertificates(EVP_PKEY* key, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(testsupport::DerOf(
        testsupport::MakeSelfSigned(key, {.commonName = "c", .serial = static_cast<long>(i + 1)})
            .get()));
  }
  return out;
}

TEST_F(ZipLimits, ScanBudgetParts) {
  const std::vector<std::string> three = distinctCertificates(key, 3);
  const std::string all = "zz" + three[0] + three[1] + three[2];
  struct Case {
    const char* what;
    ParseBudget budget;
    std::string data;
    std::string error;  // empty: all three found
  } cases[] = {
      {"enough", {.certificates = 3, .scanAttempts = 3, .scanBytes = all.size()}, all, ""},
      {"certificates",
       {.certificates = 2, .scanAttempts = 3, .scanBytes = all.size()},
       all,
       "der scan: more than 1000 certificates"},
      {"attempts",
       {.certificates = 3, .scanAttempts = 2, .scanBytes = all.size()},
       all,
       "der scan: more than 5000 certificate candidates"},
      {"bytes",
       {.certificates = 3, .scanAttempts = 3, .scanBytes = all.size() - 3},
       all,
       "der scan: certificate candidates of more than 104857600 bytes in total"},
      {"a refused candidate spends an attempt",
       {.certificates = 3, .scanAttempts = 1, .scanBytes = all.size()},
       hostile::PaddedCertificates(*der, 2),
       "der scan: more than 5000 certificate candidates"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = scanDERCertificates(c.data, c.budget);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->size(), 3u);
      EXPECT_EQ(c.budget.certificates, 0u);
      EXPECT_EQ(c.budget.scanAttempts, 0u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zavrin::extract
