#include <gtest/gtest.h>

#include <string>

#include "dns/dns.h"

namespace zavrin::dns {
namespace {

TEST(Records, TxtRecordsFromMasterFileText) {
  struct Case {
    const char* domain;
    std::string text;
    const char* want;  // nullptr: the text does not parse
  };
  const Case cases[] = {
      {"example.test", "ZAVRIN-abc", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-abc\""},
      {"example.test.", "ZAVRIN-abc", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-abc\""},
      {"example.test", "ab cd", "example.test.\t3600\tIN\tTXT\t\"ab\" \"cd\""},
      {"example.test", "\"a b\"", "example.test.\t3600\tIN\tTXT\t\"a b\""},
      // ldns closes a quote left open at the end of the line.
      {"example.test", "\"unbalanced", "example.test.\t3600\tIN\tTXT\t\"unbalanced\""},
      // A character-string holds at most 255 bytes.
      {"example.test", std::string(256, 'x'), nullptr},
      {"bad..name", "x", nullptr},
      {"example.test", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.text.substr(0, 20));
    auto record = NewTXTRecord(c.domain, c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error().message().rfind(std::string("cannot read resource record \"") + c.domain, 0), 0u);
    } else {
      ASSERT_TRUE(record.ok()) << record.error().message();
      EXPECT_EQ(record->String(), c.want);
      const Record copy = *record;  // copies are deep
      EXPECT_NE(copy.get(), record->get());
      EXPECT_EQ(copy.String(), c.want);
    }
  }
}

}  // namespace
}  // namespace zavrin::dns
