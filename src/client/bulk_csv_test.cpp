// The bulk CSV document: the header, the quoting of each field and the certificate-type check.
#include "client/bulk_csv.h"

#include <gtest/gtest.h>

#include <string>

namespace zavrin::client {
namespace {

// Written out here instead of shared with the code, so that a renamed or moved column fails the
// tests.
constexpr const char* kHeader =
    "FriendlyName,Email,Email2,Email3,GivenName,Surname,PickupPassword,CertType,CSR\n";

SmimeBulkRequest withFriendlyName(std::string name) {
  SmimeBulkRequest r;
  r.FriendlyName = std::move(name);
  r.Email = "a@example.com";
  r.CertType = "email_only";
  return r;
}

// The field under test is the first column, so its quoting shows right after the header. Leading
// white space needs quotes, also beyond ASCII, but trailing or inner blanks do not.
TEST(BulkCSV, QuotesAFieldOnlyWhereItMust) {
  struct Case {
    std::string field;
    std::string written;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"inner space", "inner space"},
      {"trailing space ", "trailing space "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"lf\nhere", "\"lf\nhere\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\xE3\x80\x80ideographic space", "\"\xE3\x80\x80ideographic space\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\"", "\"\"\"\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto csv = RenderBulkCSV(withFriendlyName(c.field));
    ASSERT_TRUE(csv.ok());
    // The six commas after the address span five empty columns, Email2 to PickupPassword; the last
    // comma stands before the empty CSR.
    EXPECT_EQ(*csv, kHeader + c.written + ",a@example.com,,,,,,email_only,\n");
  }
}

// The line feed that ends the PEM text stays inside the quotes, so the record closes with a quote
// and its own line feed.
TEST(BulkCSV, PEMRequestBecomesOneQuotedMultiLineField) {
  SmimeBulkRequest r;
  r.FriendlyName = "Alice";
  r.Email = "alice@example.com";
  r.CertType = "natural_legal_lcp";
  r.CSR = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
  auto csv = RenderBulkCSV(r);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(*csv, std::string(kHeader) + "Alice,alice@example.com,,,,,,natural_legal_lcp,\"" +
                      r.CSR + "\"\n");
}

TEST(BulkCSV, EveryColumnInOrder) {
  // Each column gets a different value, so two swapped columns cannot go unnoticed.
  SmimeBulkRequest r{"F", "E", "E2", "E3", "G", "S", "P", "email_only", "C"};
  auto csv = RenderBulkCSV(r);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(*csv, std::string(kHeader) + "F,E,E2,E3,G,S,P,email_only,C\n");
  EXPECT_EQ(MaskedBulkCSV(r), std::string(kHeader) + "F,E,E2,E3,G,S,<masked>,email_only,C\n");
}

// Near misses in case, blanks, punctuation and length: nothing is trimmed or folded before the
// comparison.
TEST(BulkCSV, RefusesAnyOtherCertificateType) {
  for (const char* type : {"", "Email_only", "email_only ", " email_only", "email-only",
                           "natural_legal_LCP", "natural_legal_lc", "email_onlyx"}) {
    SCOPED_TRACE(type);
    SmimeBulkRequest r = withFriendlyName("x");
    r.CertType = type;
    auto csv = RenderBulkCSV(r);
    ASSERT_FALSE(csv.ok());
    EXPECT_EQ(csv.error().message(), "invalid certificate type");
  }
}

}  // namespace
}  // namespace zavrin::client
