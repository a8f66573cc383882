#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // Parentheses group a record's data across lines; one left open or closed without an
      // opening one is a syntax error, not a character to drop.
      {"example.test", "ZAVRIN-(abc", nullptr},
      {"example.test", "ZAVRIN-abc)", nullptr},
      {"example.test", "(ZAVRIN-abc", nullptr},
      {"example.test", "a) (b", nullptr},
      {"example.test", "(ZAVRIN-abc)", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-abc\""},
      {"example.test", "\"ZAVRIN-(abc\"", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-(abc\""},
      {"example.test", "ZAVRIN-\\(abc", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-(abc\""},
      {"example.test", "\"a\\\"(\" b", "example.test.\t3600\tIN\tTXT\t\"a\\\"(\" \"b\""},
      {"example.test", "ZAVRIN-abc ; comment (", "example.test.\t3600\tIN\tTXT\t\"ZAVRIN-abc\""},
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

// A record built from the strings a server holds carries exactly those strings, whatever
// master-file syntax they would need.
TEST(Records, TxtRecordsFromServedStrings) {
  const std::vector<std::vector<std::string>> cases = {
      {"ZAVRIN-", "joined"},
      {"ZAVRIN-(open", "close)"},
      {"back\\slash", "\"quoted\"", "semi;colon", "two words", ""},
      {std::string("\x00\x01\xff\x7f", 4), std::string(255, 'x')},
  };
  for (const auto& strings : cases) {
    SCOPED_TRACE(strings[0]);
    auto record = NewTXTRecordFromStrings("example.test", strings);
    ASSERT_TRUE(record.ok()) << record.error().message();
    auto reread = Record::Parse(record->String());
    ASSERT_TRUE(reread.ok()) << record->String();
    EXPECT_EQ(reread->String(), record->String());
    EXPECT_EQ(TxtStrings(*record), strings);
  }
  auto tooLong = NewTXTRecordFromStrings("example.test", {std::string(256, 'x')});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "cannot build a TXT record: a character-string of 256 bytes (at most 255)");
  EXPECT_FALSE(NewTXTRecordFromStrings("bad..name", {"x"}).ok());
}

}  // namespace
}  // namespace zavrin::dns
