/*
 * Checks password generation, the choice between dropping, keeping and generating a password, and
 * the copy into the request. Most tests replace the operating system's random source with a
 * function that gives fixed bytes or an error, so passwords can be compared exactly and failures
 * brought about at will. Log output is captured and compared as whole lines, which also shows that
 * no further line, such as one with the password, was written.
 */
#include "cmd/smime_request.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "cmd/smime_test_lines.h"
#include "support/log_capture.h"

namespace zavrin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testlog::Lines;

// Hands out the bytes 0, 1, 2, ... 
Result<void> Counting(std::span<unsigned char> out) {
  // A request for 16 bytes gets 00 to 0f, which makes AAECAwQFBgcICQoL the generated password
  // throughout these tests.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return Ok{};
}

TEST(GenerateRandomPassword, UrlSafeBase64OfTheSourceCutToLength) {
  // 00 01 02 | 03 04 05 | ... is "AAECAwQFBgcICQoLDA0ODw==" in standard Base64.
  auto p = generateRandomPassword(16, Counting);
  ASSERT_TRUE(p.ok());
  // Sixteen characters hold 16 * 6 = 96 bits, so only the bytes 00 to 0b show; 0c to 0f are cut
  // off.
  EXPECT_EQ(*p, "AAECAwQFBgcICQoL");
  auto all = [](std::span<unsigned char> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 0xfb);  // 111110 111111 ... : "+" and "/" in standard form
    return Ok{};
  };
  // Three bytes fb give the 6-bit values 62, 63, 47 and 59, which are "-", "_", "v" and "7" in the
  // URL-safe alphabet.
  EXPECT_EQ(*generateRandomPassword(16, all), "-_v7-_v7-_v7-_v7");
  // The single byte 00 encodes to "AA" plus padding, and one character of it is kept.
  EXPECT_EQ(*generateRandomPassword(1, Counting), "A");

  auto real = generateRandomPassword(16);
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(std::regex_match(*real, std::regex("[A-Za-z0-9_-]{16}"))) << *real;
  // Two equal draws of 96 random bits are possible in principle, but far too unlikely to disturb
  // the test.
  EXPECT_NE(*real, *generateRandomPassword(16)) << "two draws from the OS source differ";

  auto broken = [](std::span<unsigned char>) -> Result<void> { return Error("no entropy"); };
  auto failed = generateRandomPassword(16, broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(ResolvePickupPassword, DropsKeepsOrGeneratesAndNeverLogsIt) {
  struct Case {
    const char* csr;
    const char* given;
    const char* wantPassword;  // nullptr: a generated one
    bool wantGenerated;
    std::vector<std::string> wantLog;
  };
  // The rows follow the order of the checks: a CSR wins over a given password, a dropped password
  // is logged only if there was one, and a CSR of blanks counts as none. The spaces in " spaced "
  // must survive, since a given password is not trimmed.
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE REQUEST-----", "given-pw", "", false,
       {"INFO Pickup password is ignored when a CSR is provided"}},
      {"CSR", "", "", false, {}},
      {" \t", " spaced ", " spaced ", false, {"INFO Using provided pickup password"}},
      {"", "", nullptr, true, {"INFO Generated random pickup password"}},
  };
  for (const Case& c : cases) {
    GenCertSmimeConfig config;
    config.Csr = c.csr;
    config.PickupPassword = c.given;
    testsupport::LogCapture capture;
    auto r = resolvePickupPassword(config, Counting);
    ASSERT_TRUE(r.ok()) << c.csr;
    EXPECT_EQ(*r, c.wantGenerated) << c.csr;
    EXPECT_EQ(Lines(capture.Text()), c.wantLog) << c.csr;
    if (c.wantPassword) {
      EXPECT_EQ(config.PickupPassword, c.wantPassword);
    } else {
      EXPECT_EQ(config.PickupPassword, "AAECAwQFBgcICQoL");
      EXPECT_EQ(log::Redact("pw=AAECAwQFBgcICQoL"), "pw=<masked>") << "registered as a secret";
    }
  }
  // With neither CSR nor password the random source is needed, so its error must come back
  // unchanged.
  GenCertSmimeConfig config;
  auto failed = resolvePickupPassword(config, [](std::span<unsigned char>) -> Result<void> {
    return Error("no entropy");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(PrepareSmimeRequest, ARandomSourceFailureEndsTheRunWithOneLine) {
  GenCertSmimeConfig config;
  config.CertType = "email_only";
  config.Email = "a@example.test";
  testsupport::LogCapture capture;
  bool generated = true;
  auto request = PrepareSmimeRequest(config, generated, [](std::span<unsigned char>) -> Result<void> {
    return Error("read random source: Function not implemented");
  });
  EXPECT_FALSE(request.has_value());
  EXPECT_THAT(Lines(capture.Text()),
              ElementsAre("ERROR failed to resolve pickup password error=\"read random source: Function not implemented\""));

  // The failed call left the password empty, so the same config goes through generation again, now
  // with a working source.
  auto made = PrepareSmimeRequest(config, generated, Counting);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(generated);
  EXPECT_EQ(made->PickupPassword, "AAECAwQFBgcICQoL");
  EXPECT_EQ(made->Email, "a@example.test");
}

TEST(BuildSmimeBulkRequest, TakesEveryFieldUnchanged) {
  // Blanks, a comma and a newline in the values would expose any trimming or quoting during the
  // copy.
  GenCertSmimeConfig c{.Csr = " csr\n", .CertType = "natural_legal_lcp", .RequesterEmail = "r@x",
                       .RequesterPassword = "rp", .RequesterTOTPSeed = "seed", .Email = " a@b.test ",
                       .FriendlyName = "F, N", .GivenName = " G", .SurName = "S ", .PickupPassword = "P"};
  client::SmimeBulkRequest r = buildSmimeBulkRequest(c);
  EXPECT_EQ(r.FriendlyName, "F, N");
  EXPECT_EQ(r.Email, " a@b.test ");
  EXPECT_EQ(r.Email2, "");
  EXPECT_EQ(r.Email3, "");
  EXPECT_EQ(r.GivenName, " G");
  EXPECT_EQ(r.Surname, "S ");
  EXPECT_EQ(r.PickupPassword, "P");
  EXPECT_EQ(r.CertType, "natural_legal_lcp");
  EXPECT_EQ(r.CSR, " csr\n");
}

}  // namespace
}  // namespace zavrin::cmd
