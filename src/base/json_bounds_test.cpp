#include "base/json_bounds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zavrin {
namespace {

// The values of a parsed document, counted by a walk of the tree: what the scan must match.
size_t treeValues(const nlohmann::json& doc) {
  size_t count = 0;
  std::vector<const nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    const nlohmann::json* node = pending.back();
    pending.pop_back();
    ++count;
    if (node->is_structured()) {
      for (const nlohmann::json& child : *node) pending.push_back(&child);
    }
  }
  return count;
}

TEST(JSONBounds, CountsEveryValueButNoKeyAsTheParserDoes) {
  // Brackets, braces, colons, commas and escaped quotes inside strings are text, and a string
  // that ends in an escaped backslash closes where the parser closes it.
  const char* docs[] = {
      "0",
      "[]",
      "{}",
      R"([1,-2.5e3,true,false,null,"x",[],{}])",
      R"({"a":1,"b":{"c":[null,{"d":"e"}]},"f":[]})",
      R"(["[[[{{{", "a\"]]]}}}", "\\", "\\\"[", {"k\"ey:": "v,al", "x": ["]"]}])",
      R"({"":""})",
      " \t\r\n[ 1 , { \"a\" : [ ] } ]\n",
      R"([{"organizationId":"42","name":"Ex\u00e4mple","country":"GR"}])",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    const size_t want = treeValues(nlohmann::json::parse(text));
    EXPECT_TRUE(CheckJSONBounds(text, {128, want}).ok());
    auto over = CheckJSONBounds(text, {128, want - 1});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(),
              "JSON holds more than " + std::to_string(want - 1) + " values");
  }
}

TEST(JSONBounds, RefusesOnlyNestingPastTheLimit) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[[[1]]]", true},
      {"[[[[1]]]]", false},
      {R"({"a":{"b":[{}]}})", false},
      {R"({"a":{"b":[]},"c":{"d":[]}})", true},  // wide, not deep
      {"[[[]],[[]],[[]]]", true},
      {R"(["[[[[[[", "]]]]"])", true},  // brackets in text
      {R"(["\\", [[[]]]])", false},     // an escaped backslash ends the string
      {R"(["\"", [[]]])", true},        // an escaped quote does not
      {"[[[[", false},                  // unclosed counts as it opens
      {"]]]][[[", true},                // stray closers open nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CheckJSONBounds(c.text, {3, 1000});
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "JSON nests deeper than 3");
    }
  }
}

TEST(JSONBounds, MalformedTextIsLeftToTheParser) {
  for (const char* text : {"", "[", "{\"a", "[\"unterminated \\", "not json", "[1,,2]", "}{"}) {
    EXPECT_TRUE(CheckJSONBounds(text).ok()) << text;
  }
}

// What a hostile CA sent: a huge array of empty objects, and nothing but opening brackets.
TEST(JSONBounds, HostileAnswersStopAtTheDefaultLimits) {
  std::string objects = "[";
  for (size_t i = 0; i <= kMaxJSONValues; ++i) objects += "{},";
  objects += "{}]";
  auto many = CheckJSONBounds(objects);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(), "JSON holds more than 1000000 values");

  auto deep = CheckJSONBounds(std::string(size_t{16} << 20, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "JSON nests deeper than 128");

  EXPECT_TRUE(
      CheckJSONBounds(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']')).ok());
}

// The largest real answer, an administrator's organisation list of 5,000 domains with every
// member the CA sends and small values in the untyped slots, passes with room to spare.
TEST(JSONBounds, TheLargestRealAnswerPasses) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    list.push_back({{"organizationId", "42-" + n},
                    {"domain", "host" + n + ".example.test"},
                    {"organization", "Example"},
                    {"organizationLocalized", "Παράδειγμα"},
                    {"country", "GR"},
                    {"state", "Attica"},
                    {"stateLocalized", "Αττική"},
                    {"locality", "Athens"},
                    {"localityLocalized", "Αθήνα"},
                    {"organizationalUnit", "IT"},
                    {"organizationalUnitLocalized", nullptr},
                    {"dn", "C=GR, ST=Attica, L=Athens, O=Example"},
                    {"validity", "2027-01-31T12:00:00"},
                    {"groupId", "g-42"},
                    {"productListId", "p-1"},
                    {"isBaseDomain", i % 2 == 0},
                    {"isRemoteSignatureEnabled", false},
                    {"dSAAccounts", 3},
                    {"maxDSAAccounts", 10},
                    {"historyOrganizationHierarchyGetDTOs",
                     {{{"id", 1}, {"changedAt", "2025-01-01"}, {"by", "admin"}},
                      {{"id", 2}, {"changedAt", "2025-06-01"}, {"by", "admin"}}}},
                    {"subUnits", {"Sales", "Support"}},
                    {"disabledAt", ""},
                    {"organizationIdentifier", "VATGR-123456789"},
                    {"validityOV", "2027-01-31T12:00:00"},
                    {"validityEV", ""},
                    {"detailsHistory", ""},
                    {"jurisdictionCountry", nullptr},
                    {"jurisdictionState", nullptr},
                    {"jurisdictionLocality", nullptr},
                    {"businessCategory", "Private Organization"},
                    {"serial", nullptr},
                    {"groupDomains", "example.test"},
                    {"groupName", "Example group"},
                    {"customTags", {{"tier", "gold"}, {"cost", 12}}}});
  }
  const std::string text = list.dump();
  EXPECT_LT(treeValues(list) * 4, kMaxJSONValues);
  EXPECT_TRUE(CheckJSONBounds(text).ok());
}

}  // namespace
}  // namespace zavrin
