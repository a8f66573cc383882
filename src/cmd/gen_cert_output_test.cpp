/*
 * Checks reading, name matching and the renewal decision against self-signed certificates made on
 * the spot, so no CA or stored fixture is needed. Each certificate is turned into PEM text and
 * goes back through ReadLeaf, as a bundle from a file would. Lifetimes are given in seconds from
 * the moment of making, which keeps the expectations independent of the calendar date. The last
 * test joins both steps through a real file and passes the current time in, so expiry can be
 * tested without waiting.
 */
#include "cmd/gen_cert_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/openssl.h"

namespace zavrin::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::CertificateFields;

// The common name is set even when `subjectAltName` is empty; the cases on the common name below
// depend on that.
std::string certificatePem(const std::string& subjectAltName, long notAfter, long serial = 1,
                           const std::string& commonName = "leaf.example.test") {
  tls::EvpPkeyPtr key = testsupport::NewECKey();
  CertificateFields f;
  f.commonName = commonName;
  f.serial = serial;
  f.notAfter = notAfter;
  f.subjectAltName = subjectAltName;
  return testsupport::PemOf(testsupport::MakeSelfSigned(key.get(), f).get());
}

TEST(BundleLeaf, FirstCertificateSerialAndExpiry) {
  const std::string leaf = certificatePem("DNS:a.example.test", 86400, 0x1A2B);
  const std::string chain = certificatePem("DNS:ca.example.test", 10 * 86400, 7);
  // Reading the second certificate instead would show up twice: in its serial 7 and in its ten
  // days of validity.
  auto read = ReadLeaf(leaf + chain);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->serial, "1A2B");
  const auto left = read->notAfter - std::chrono::system_clock::now();
  // Certificate times are whole seconds and the clock has moved on since the making, so slightly
  // less than a day is left; 60 seconds allow for a slow machine.
  EXPECT_GT(left, 86400s - 60s);
  EXPECT_LE(left, 86400s);

  // The last text has proper PEM markers around bytes that are no certificate: a failed decoding
  // gives the same message as a missing block.
  for (const char* bad : {"", "not a PEM\nbundle", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto r = ReadLeaf(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "no certificate in the bundle");
  }
}

// The names a certificate is valid for, as a TLS client matches them.
TEST(BundleLeaf, CoversEveryRequestedName) {
  struct Case {
    const char* san;
    std::vector<std::string> domains;
    bool covered;
  };
  // Requested names starting with "*." are compared literally with the DNS entries, the others go
  // through OpenSSL's host check; the wildcard rows cover both ways.
  const Case cases[] = {
      {"DNS:a.example.test,DNS:b.example.test", {"b.example.test", "a.example.test"}, true},
      {"DNS:a.example.test", {"A.Example.Test"}, true},
      {"DNS:a.example.test", {"a.example.test", "c.example.test"}, false},
      {"DNS:*.example.test", {"www.example.test"}, true},
      {"DNS:*.example.test", {"example.test"}, false},
      {"DNS:*.example.test", {"a.b.example.test"}, false},
      {"DNS:*.example.test", {"*.example.test"}, true},
      {"DNS:www.example.test", {"*.example.test"}, false},
      {"DNS:a.example.test", {}, false},
      {"DNS:a.example.test", {""}, false},
      // The subject's common name counts only without DNS entries.
      {"", {"leaf.example.test"}, true},
      {"DNS:a.example.test", {"leaf.example.test"}, false},
  };
  for (const Case& c : cases) {
    // An empty domain list has no element 0 to print, hence the guard.
    SCOPED_TRACE(std::string(c.san) + " / " + (c.domains.empty() ? "" : c.domains[0]));
    auto leaf = ReadLeaf(certificatePem(c.san, 3600));
    ASSERT_TRUE(leaf.ok());
    EXPECT_EQ(Covers(*leaf, c.domains), c.covered);
  }
}

// A certificate is kept only while it covers the names and ends after the renewal margin; every
// file that does not hold one such counts as due.
TEST(BundleLeaf, CurrentCertificateInTheFile) {
  char dir[] = "/tmp/zavrin-renew-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bundle.pem";
  const auto now = std::chrono::system_clock::now();
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next check reads it.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };

  write(certificatePem("DNS:a.example.test", 40 * 86400));
  EXPECT_TRUE(CurrentCertificate(path, {"a.example.test"}, 30, now).has_value());
  // A remainder equal to the margin is already due: fractions of a second are cut off, and 40 *
  // 86400 = 3456000 seconds is not more than the margin.
  EXPECT_FALSE(CurrentCertificate(path, {"a.example.test"}, 40, now).has_value());
  EXPECT_FALSE(CurrentCertificate(path, {"a.example.test", "b.example.test"}, 30, now).has_value());
  // Expired, or ending within the margin: due.
  write(certificatePem("DNS:a.example.test", 20 * 86400));
  EXPECT_FALSE(CurrentCertificate(path, {"a.example.test"}, 30, now).has_value());
  EXPECT_TRUE(CurrentCertificate(path, {"a.example.test"}, 0, now).has_value());
  // Moving `now` 21 days ahead leaves 20 - 21 = -1 day, which even a margin of 0 counts as due.
  EXPECT_FALSE(CurrentCertificate(path, {"a.example.test"}, 0, now + 21 * 24h).has_value());

  write("garbage");
  EXPECT_FALSE(CurrentCertificate(path, {"a.example.test"}, 30, now).has_value());
  EXPECT_FALSE(CurrentCertificate(std::string(dir) + "/missing.pem", {"a.example.test"}, 30, now).has_value());
  EXPECT_FALSE(CurrentCertificate(dir, {"a.example.test"}, 30, now).has_value());
  // A certificate that would be kept, so that only the file mode can make the next check fail.
  write(certificatePem("DNS:a.example.test", 40 * 86400));
  if (::geteuid() != 0) {  // root reads a file whatever its mode
    ::chmod(path.c_str(), 0);
    EXPECT_FALSE(CurrentCertificate(path, {"a.example.test"}, 30, now).has_value());
  }
  // The file goes first, as rmdir removes only an empty directory; mode 0 does not hinder this,
  // since deleting depends on the directory's permissions.
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace zavrin::cmd
