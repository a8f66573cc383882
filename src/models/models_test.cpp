/*
 * Checks how JSON becomes records, how records become JSON again, and how they read in the log.
 * Most decoding cases are table rows: an input, a reader that reduces the decoded record to one
 * string, and the wanted string, so that values and error messages are compared in the same way.
 * Decoding is entered at two levels: Decode takes a tree that is already parsed, while ParseJSON
 * and DecodeJSON take raw text and apply their bounds before the parser's verdict. The tests share
 * helpers but no state, so they can run in any order.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zavrin::models {
namespace {

// Decodes `text` as T and returns either "error: <message>" or what `get` reads from the value.
template <typename T>
std::string decodeThen(const std::string& text, const std::function<std::string(const T&)>& get) {
  // nlohmann's parse throws on malformed text, so a text given to this helper must be valid JSON.
  // Malformed text is tested through ParseJSON and DecodeJSON, which report it as an error result.
  Result<T> r = Decode<T>(nlohmann::json::parse(text));
  if (!r) return "error: " + r.error().message();
  return get(*r);
}

// One row of the Decode table. The record type is hidden inside `run`, which lets rows for
// different record types sit in one vector.
struct DecodeCase {
  std::string name;
  std::function<std::string()> run;
  // Holds either the value the reader returns or the full message behind "error: ", so a row for a
  // failure looks the same as a row for a success.
  std::string want;
};

// Packs a text and a reader into a call that takes no arguments; nothing is parsed until the row's
// `run` is called. T has to be named at the call, as in decoding<TR>, because a lambda passed as
// `get` is not a std::function from which T could be deduced.
template <typename T>
std::function<std::string()> decoding(std::string text, std::function<std::string(const T&)> get) {
  // The closure owns both values, so it stays valid after the temporaries in the table's
  // initializer are gone. It does not change them, so it can be called repeatedly.
  return [text = std::move(text), get = std::move(get)] { return decodeThen<T>(text, get); };
}

// Gives compact JSON. nlohmann::json keeps object members sorted by key, so the result shows the
// stored values but not the order of the keys in the input.
std::string dumped(const nlohmann::json& j) { return j.dump(); }

// Covers which key feeds a field and which JSON types a field accepts. In the row with three
// spellings, "TransactionId" comes first both in the text and in byte order, yet the wanted value
// is "exact": the exact spelling beats position. Untyped fields such as OrganizationResponse's
// groupDomains keep any shape, while the field of the same name in Organization takes only text.
TEST(Decode, FollowsTheDecodingRules) {
  using TR = TransactionResponse;
  auto txID = [](const TR& t) { return t.TransactionID; };
  // The integer rows go by how the number is written, not by its value: 2.0 is refused although it
  // is whole. 9223372036854775808 is refused because it is one more than the largest int64.
  auto duration = [](const TR& t) { return std::to_string(t.PurchaseDuration); };
  auto highRisk = [](const TR& t) { return std::string(t.IsHighRisk ? "true" : "false"); };
  // Error texts are compared whole, so their wording is part of what is fixed here. A number
  // refused by an integer field is quoted in the message (number 1.5), but one refused by a text
  // field is not. The path starts at the outermost record and joins field names with dots, without
  // a list index, and it uses the declared spelling of a key: "REVIEWID" is reported as reviewId.
  const std::vector<DecodeCase> cases = {
      {"exact key", decoding<TR>(R"({"transactionId":"t1"})", txID), "t1"},
      {"case-insensitive key", decoding<TR>(R"({"TRANSACTIONID":"t1"})", txID), "t1"},
      {"exact key wins over a case variant",
       decoding<TR>(R"({"TransactionId":"fold","transactionId":"exact","transactionID":"x"})",
                    txID),
       "exact"},
      // Every key that matches a field is decoded, so a case variant of the wrong type fails
      // the decode even where the exact key supplies the value.
      {"a shadowed case variant of the wrong type fails",
       decoding<TR>(R"({"transactionId":"exact","TransactionID":5})", txID),
       "error: json: cannot unmarshal number into struct field "
       "TransactionResponse.transactionId of type string"},
      {"a shadowed case variant of the wrong type fails a nested record",
       decoding<ReviewResponse>(R"({"reviewGetDTOs":[{"reviewId":"r","REVIEWID":{}}]})",
                                [](const ReviewResponse& r) { return r.TransactionID; }),
       "error: json: cannot unmarshal object into struct field "
       "ReviewResponse.reviewGetDTOs.reviewId of type string"},
      {"Kelvin sign folds to k",
       decoding<BulkCertificateEntry>(R"({"\u212AeySpec":"rsa"})",
                                      [](const BulkCertificateEntry& e) { return e.KeySpec; }),
       "rsa"},
      {"undeclared keys are dropped",
       decoding<TR>(R"({"unknown":{"x":[1,2]},"other":5,"transactionId":"t"})", txID), "t"},
      {"null text stays empty", decoding<TR>(R"({"transactionId":null})", txID), ""},
      {"absent key stays empty", decoding<TR>(R"({})", txID), ""},
      {"negative integer", decoding<TR>(R"({"purchaseDuration":-3})", duration), "-3"},
      {"fraction into integer", decoding<TR>(R"({"purchaseDuration":1.5})", duration),
       "error: json: cannot unmarshal number 1.5 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"2.0 is a fraction too", decoding<TR>(R"({"purchaseDuration":2.0})", duration),
       "error: json: cannot unmarshal number 2.0 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"integer beyond int64",
       decoding<TR>(R"({"purchaseDuration":9223372036854775808})", duration),
       "error: json: cannot unmarshal number 9223372036854775808 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"text into integer", decoding<TR>(R"({"purchaseDuration":"12"})", duration),
       "error: json: cannot unmarshal string into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"isHighRisk null is false", decoding<TR>(R"({"isHighRisk":null})", highRisk), "false"},
      {"isHighRisk true", decoding<TR>(R"({"isHighRisk":true})", highRisk), "true"},
      {"isHighRisk yes fails", decoding<TR>(R"({"isHighRisk":"yes"})", highRisk),
       "error: json: cannot unmarshal string into struct field TransactionResponse.isHighRisk "
       "of type bool"},
      {"object into text",
       decoding<CertificateResponse>(R"({"pemBundle":{"a":1}})",
                                     [](const CertificateResponse& c) { return c.PemBundle; }),
       "error: json: cannot unmarshal object into struct field CertificateResponse.pemBundle of "
       "type string"},
      {"number into text",
       decoding<CertificateResponse>(R"({"pemBundle":5})",
                                     [](const CertificateResponse& c) { return c.PemBundle; }),
       "error: json: cannot unmarshal number into struct field CertificateResponse.pemBundle of "
       "type string"},
      {"OrganizationResponse groupDomains array",
       decoding<OrganizationResponse>(
           R"({"groupDomains":["a",1]})",
           [](const OrganizationResponse& o) { return dumped(o.GroupDomains); }),
       R"(["a",1])"},
      {"OrganizationResponse groupDomains object",
       decoding<OrganizationResponse>(
           R"({"groupDomains":{"k":"v"}})",
           [](const OrganizationResponse& o) { return dumped(o.GroupDomains); }),
       R"({"k":"v"})"},
      {"OrganizationResponse groupDomains number",
       decoding<OrganizationResponse>(
           R"({"groupDomains":7})",
           [](const OrganizationResponse& o) { return dumped(o.GroupDomains); }),
       "7"},
      {"Organization groupDomains array fails",
       decoding<Organization>(R"({"groupDomains":["a"]})",
                              [](const Organization& o) { return o.GroupDomains; }),
       "error: json: cannot unmarshal array into struct field Organization.groupDomains of type "
       "string"},
      {"Organization groupDomains text",
       decoding<Organization>(R"({"groupDomains":"a,b"})",
                              [](const Organization& o) { return o.GroupDomains; }),
       "a,b"},
      {"ReviewResponse organization object fails",
       decoding<ReviewResponse>(R"({"organization":{"id":1}})",
                                [](const ReviewResponse& r) { return r.Organization; }),
       "error: json: cannot unmarshal object into struct field ReviewResponse.organization of "
       "type string"},
      {"ReviewResponse user object fails",
       decoding<ReviewResponse>(R"({"user":{"id":1}})",
                                [](const ReviewResponse& r) { return r.User; }),
       "error: json: cannot unmarshal object into struct field ReviewResponse.user of type string"},
      {"TransactionResponse organization and user objects decode",
       decoding<TR>(R"({"organization":{"id":1},"user":{"name":"u"}})",
                    [](const TR& t) { return dumped(t.Organization) + " " + dumped(t.User); }),
       R"({"id":1} {"name":"u"})"},
      {"Pkcs12 text kept",
       decoding<BulkCertificateEntry>(
           R"({"pkcs12":"MIIB"})", [](const BulkCertificateEntry& e) { return dumped(e.Pkcs12); }),
       R"("MIIB")"},
      {"Pkcs12 object kept",
       decoding<BulkCertificateEntry>(
           R"({"pkcs12":{"a":[true]}})",
           [](const BulkCertificateEntry& e) { return dumped(e.Pkcs12); }),
       R"({"a":[true]})"},
      {"Pkcs12 null stays null",
       decoding<BulkCertificateEntry>(
           R"({"pkcs12":null})", [](const BulkCertificateEntry& e) { return dumped(e.Pkcs12); }),
       "null"},
      {"nested records in order",
       decoding<ReviewResponse>(
           R"({"transactionId":"t","reviewGetDTOs":[{"reviewId":"r1","reviewValue":"v1"},{"reviewId":"r2"}]})",
           [](const ReviewResponse& r) {
             // Flattens the record and its list into one string, so that order and missing fields
             // both show. The second review has no reviewValue, which leaves nothing after its
             // equals sign: "t r1=v1 r2=".
             std::string out = r.TransactionID;
             for (const auto& d : r.ReviewGetDTOs) out += " " + d.ReviewID + "=" + d.ReviewValue;
             return out;
           }),
       "t r1=v1 r2="},
      {"error in a nested record names the path",
       decoding<ReviewResponse>(R"({"reviewGetDTOs":[{"reviewId":5}]})",
                                [](const ReviewResponse& r) { return r.TransactionID; }),
       "error: json: cannot unmarshal number into struct field "
       "ReviewResponse.reviewGetDTOs.reviewId "
       "of type string"},
      {"text where a list of records is expected",
       decoding<ReviewResponse>(R"({"domains":"a.example"})",
                                [](const ReviewResponse& r) { return r.TransactionID; }),
       "error: json: cannot unmarshal string into struct field ReviewResponse.domains of type "
       "[]models.Domains"},
      {"text where a list of any value is expected",
       decoding<Organization>(R"({"subUnits":"x"})",
                              [](const Organization& o) { return o.OrganizationID; }),
       "error: json: cannot unmarshal string into struct field Organization.subUnits of type "
       "[]any"},
      {"array where a record is expected",
       decoding<CertificateResponse>(R"([])",
                                     [](const CertificateResponse& c) { return c.PemBundle; }),
       "error: json: cannot unmarshal array into value of type models.CertificateResponse"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const DecodeCase& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// Raw JSON slots are copied recursively: nesting deep enough to exhaust the stack is refused.
TEST(Decode, RefusesNestingBeyondTheLimit) {
  // Builds a list holding one record whose notes field is `depth` arrays inside each other, so the
  // whole text nests depth + 2 levels.
  auto nested = [](int depth) {
    std::string notes(depth, '[');
    notes += std::string(depth, ']');
    // This parser sets no depth limit, so even the very deep tree gets built and it is Decode's
    // own check that has to refuse it. ParseJSON would turn the text away earlier.
    return nlohmann::json::parse(R"([{"notes":)" + notes + "}]");
  };
  // The list and the record are two of the levels.
  EXPECT_TRUE(Decode<std::vector<TransactionResponse>>(nested(kMaxJSONDepth - 2)).ok());
  // The first depth is one level past the limit: with 128 levels allowed, 127 arrays plus the list
  // and the record make 129. The second is far past it, where an unchecked recursive copy would be
  // in real danger of running out of stack. The cast gives both entries of the braced list the
  // same type, which the loop needs.
  for (int depth : {static_cast<int>(kMaxJSONDepth) - 1, 100000}) {
    auto deep = Decode<std::vector<TransactionResponse>>(nested(depth));
    ASSERT_FALSE(deep.ok()) << depth;
    // The message carries no field path and differs from ParseJSON's "JSON nests deeper than 128",
    // so the two checks can be told apart.
    EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
  }
}

// Every answer's text is held to the bounds before the parser builds a tree from it; within
// them the parser's own message tells what is wrong.
TEST(ParseJSON, BoundsFirstThenTheParser) {
  auto ok = ParseJSON(R"([{"organizationId":"42","n":[1,2,{}]}])");
  // ASSERT stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)[0]["organizationId"], "42");

  // Builds a flat list of kMaxJSONValues + 1 empty objects. It nests only two levels, so the count
  // is the bound it breaks, not the depth.
  std::string many = "[";
  for (size_t i = 0; i < kMaxJSONValues; ++i) many += "{},";
  many += "{}]";
  // The rows show the order of the checks. 16 MiB of opening brackets is also malformed, as
  // nothing is closed, but the depth error is the one reported. Texts within the bounds reach the
  // parser, which counts the end of input as one more column: "{" fails at column 2 and the empty
  // text at column 1.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
       "JSON nests deeper than 128"},
      {std::string(size_t{16} << 20, '['), "JSON nests deeper than 128"},
      {many, "JSON holds more than 1000000 values"},
      {"{", "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1"},
  };
  for (const Case& c : cases) {
    auto got = ParseJSON(c.text);
    // The label is the expected error and not the input, which for one row would put 16 MiB into
    // the test output.
    ASSERT_FALSE(got.ok()) << c.error;
    // Only the start of the message is compared, so a row can stop at the position and leave out
    // the rest of the parser's explanation. If the message is shorter than expected, substr
    // returns what there is and the comparison fails.
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
}

// Checks a list as the outermost value, where errors speak of a "value of type" instead of a
// struct field because no field has been entered yet.
TEST(Decode, ListsKeepArrayOrderAndRejectOtherShapes) {
  using Orgs = std::vector<Organization>;
  Result<Orgs> orgs = Decode<Orgs>(nlohmann::json::parse(
      R"([{"organizationId":"o2","domain":"b.example","dSAAccounts":3},{"organizationId":"o1"}])"));
  ASSERT_TRUE(orgs.ok()) << orgs.error().message();
  ASSERT_EQ(orgs->size(), 2u);
  // "o2" stands before "o1" in the input, so this would fail if the list were sorted by ID.
  EXPECT_EQ((*orgs)[0].OrganizationID, "o2");
  EXPECT_EQ((*orgs)[0].Domain, "b.example");
  EXPECT_EQ((*orgs)[0].DSAAccounts, 3);
  EXPECT_EQ((*orgs)[1].OrganizationID, "o1");

  // A single record is not taken as a list of one. The error names the list type,
  // []models.Organization.
  Result<Orgs> object = Decode<Orgs>(nlohmann::json::parse(R"({"organizationId":"o1"})"));
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().message(),
            "json: cannot unmarshal object into value of type []models.Organization");

  // One bad element fails the whole list, even though the element before it is good. The error
  // names the element type, without the brackets, and gives no index.
  Result<Orgs> element = Decode<Orgs>(nlohmann::json::parse(R"([{"organizationId":"o1"},"x"])"));
  ASSERT_FALSE(element.ok());
  EXPECT_EQ(element.error().message(),
            "json: cannot unmarshal string into value of type models.Organization");

  Result<Orgs> empty = Decode<Orgs>(nlohmann::json::parse("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // A default-constructed nlohmann::json is null. Null decodes to an empty list without an error,
  // the same outcome as "[]".
  Result<Orgs> null = Decode<Orgs>(nlohmann::json());
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
}

// Decodes an answer's text as T with DecodeJSON: "error: <message>" or what `get` reads.
template <typename T>
std::function<std::string(const std::string&)> fromText(std::function<std::string(const T&)> get) {
  // Unlike `decoding`, this leaves the text to be passed at call time, so one reader such as
  // `txID` serves many rows. The text goes to DecodeJSON unparsed, so malformed input comes back
  // as an error string to compare.
  return [get = std::move(get)](const std::string& text) -> std::string {
    Result<T> r = DecodeJSON<T>(text);
    if (!r) return "error: " + r.error().message();
    return get(*r);
  };
}

// An answer's text straight to records gives what parsing it into a tree and decoding that
// gives, outcome and error text alike, on the texts where JSON readers tend to differ:
// repeated keys, bytes that are not UTF-8, escapes, numbers at and past the integer range, and
// bytes around the document.
TEST(DecodeJSON, TextEdgeCases) {
  using TR = TransactionResponse;
  using CR = CertificateRequestResponse;
  using OR = OrganizationResponse;
  using Orgs = std::vector<Organization>;
  auto txID = fromText<TR>([](const TR& t) { return t.TransactionID; });
  auto duration = fromText<TR>([](const TR& t) { return std::to_string(t.PurchaseDuration); });
  // Renders the same slot twice, as JSON and as log text, because the two write numbers
  // differently: 1.0 stays "1.0" in JSON but is "1" in the log, and 18446744073709551615 keeps its
  // digits in JSON but becomes 1.8446744073709552e+19 in the log.
  auto notes =
      fromText<TR>([](const TR& t) { return dumped(t.Notes) + " " + LogValue(t.Notes).text(); });
  // Returns the length only, so the deep row can expect "254", for 127 opening and 127 closing
  // brackets, instead of spelling them out.
  auto notesSize = fromText<TR>([](const TR& t) { return std::to_string(dumped(t.Notes).size()); });
  auto crID = fromText<CR>([](const CR& c) { return c.TransactionID; });
  auto groups = fromText<OR>([](const OR& o) { return dumped(o.GroupDomains); });
  auto serial = fromText<OR>([](const OR& o) { return o.Serial; });
  // Puts the element count before the IDs, so an empty list gives "0" and two records give, for
  // example, "2 y z".
  auto orgs = fromText<Orgs>([](const Orgs& l) {
    std::string out = std::to_string(l.size());
    for (const Organization& o : l) out += " " + o.OrganizationID;
    return out;
  });
  // The list bound is in bytes, so the number of records allowed is the quotient rounded down.
  // Deriving it from sizeof keeps the test right when Organization gains or loses a field.
  const size_t maxOrgs = detail::kMaxListBytes / sizeof(Organization);
  // Holds maxOrgs + 1 empty records, the smallest list that breaks the byte bound: the loop writes
  // maxOrgs of them and the return adds the last.
  const std::string tooManyOrgs = [&] {
    std::string t = "[";
    for (size_t i = 0; i < maxOrgs; ++i) t += "{},";
    return t + "{}]";
  }();
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> run;
    // A std::string can hold a NUL, but building one from a plain literal stops at the first. The
    // row with a NUL after the document therefore passes the length 23: 21 bytes of document, the
    // NUL and the "x". The parser takes the NUL as the end of input and never sees the "x".
    std::string text;
    // Parser messages are compared in full, column included. Columns count from 1: in the row with
    // the bad byte after "a", the brace is 1, the quoted key 2 to 16, the colon 17, the opening
    // quote 18, "a" 19 and the bad byte 20.
    std::string want;
  };
  // Some literals are split after a hex escape because C++ reads on through every hex digit:
  // without the split, the "e" of "eySpec" would join \xAA. Among the numbers, an integer too
  // large for 64 bits becomes a double, so its error shows a rounded value such as 1e+20. An
  // exponent also makes a double, so 1E2 is refused as 100.0. 1e-400 shrinks to 0.0 and fails on
  // its type, while 1e400 is already an error in the parser.
  const std::vector<Case> cases = {
      // Repeated keys: the last one counts, an earlier one of the wrong type included.
      {"repeated key, last wins", txID, R"({"transactionId":"a","transactionId":"b"})", "b"},
      {"repeated key of the wrong type, then text", txID,
       R"({"transactionId":5,"transactionId":"b"})", "b"},
      {"repeated key, the last of the wrong type", txID,
       R"({"transactionId":"a","transactionId":5})",
       "error: json: cannot unmarshal number into struct field TransactionResponse.transactionId "
       "of type string"},
      {"repeated record in a list", orgs,
       R"([{"organizationId":"x","organizationId":"y"},{"organizationId":"z"}])", "2 y z"},
      {"repeated key in an untyped slot", groups, R"({"groupDomains":{"b":1,"a":2,"b":[3]}})",
       "{\"a\":2,\"b\":[3]}"},
      // Case variants: the first in byte order wins; every other must fit the type.
      {"case variants by byte order", crID, R"({"iD":"lower-first","ID":"upper"})", "upper"},
      {"case variant of the wrong type beside the one kept", crID, R"({"Id":5,"ID":"x"})",
       "error: json: cannot unmarshal number into struct field CertificateRequestResponse.id of "
       "type string"},
      {"repeated case variant", crID, R"({"ID":"a","ID":"b"})", "b"},
      {"exact key after its case variant", crID, R"({"ID":"fold","id":"exact"})", "exact"},
      {"Kelvin sign written as UTF-8",
       fromText<BulkCertificateEntry>([](const BulkCertificateEntry& e) { return e.KeySpec; }),
       "{\"\xE2\x84\xAA"
       "eySpec\":\"rsa\"}",
       "rsa"},
      {"long s folds to s", serial, R"({"\u017Ferial":"s1"})", "s1"},
      {"escaped exact key", txID, R"({"transaction\u0049d":"esc"})", "esc"},
      {"key with a NUL escape is no field", txID, R"({"transactionId\u0000":"x"})", ""},
      // Text that is not UTF-8, and escapes that name no character.
      {"invalid UTF-8 in a value", txID, "{\"transactionId\":\"a\xFF\"}",
       "error: [json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
       "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"a\xFF"
       "'"},
      {"invalid UTF-8 in an undeclared key", txID, "{\"x\xC0\x80\":1}",
       "error: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
       "while parsing object key - invalid string: ill-formed UTF-8 byte; last read: '\"x\xC0"
       "'; expected string literal"},
      {"encoded surrogate", txID, "{\"transactionId\":\"\xED\xA0\x80\"}",
       "error: [json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
       "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xED"
       "\xA0"
       "'"},
      {"lone high surrogate escape", txID, R"({"transactionId":"\ud800"})",
       "error: [json.exception.parse_error.101] parse error at line 1, column 25: syntax error "
       "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"lone low surrogate escape", txID, R"({"transactionId":"\udc00"})",
       "error: [json.exception.parse_error.101] parse error at line 1, column 24: syntax error "
       "while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; "
       "last read: '\"\\udc00'"},
      {"surrogate pair escape", txID, R"({"transactionId":"\ud83d\ude00"})",
       "\xF0"
       "\x9F"
       "\x98"
       "\x80"
       ""},
      {"NUL escape kept",
       fromText<TR>([](const TR& t) { return std::to_string(t.TransactionID.size()); }),
       R"({"transactionId":"a\u0000b"})", "3"},
      {"unescaped control character", txID, "{\"transactionId\":\"a\x01\"}",
       "error: [json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
       "while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001; last read: '\"a<U+0001>'"},
      // Numbers.
      {"minus zero is an integer", duration, R"({"purchaseDuration":-0})", "0"},
      {"smallest int64", duration, R"({"purchaseDuration":-9223372036854775808})",
       "-9223372036854775808"},
      {"below int64", duration, R"({"purchaseDuration":-9223372036854775809})",
       "error: json: cannot unmarshal number -9.223372036854776e+18 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"largest uint64", duration, R"({"purchaseDuration":18446744073709551615})",
       "error: json: cannot unmarshal number 18446744073709551615 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"beyond uint64", duration, R"({"purchaseDuration":99999999999999999999})",
       "error: json: cannot unmarshal number 1e+20 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"exponent into integer", duration, R"({"purchaseDuration":1E2})",
       "error: json: cannot unmarshal number 100.0 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"tiny exponent into integer", duration, R"({"purchaseDuration":1e-400})",
       "error: json: cannot unmarshal number 0.0 into struct field "
       "TransactionResponse.purchaseDuration of type int64"},
      {"number overflow", duration, R"({"purchaseDuration":1e400})",
       "error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"leading zero", duration, R"({"purchaseDuration":01})",
       "error: [json.exception.parse_error.101] parse error at line 1, column 22: syntax error "
       "while parsing object - unexpected number literal; expected '}'"},
      {"numbers in an untyped slot", notes,
       R"({"notes":[0,-0,1.0,-1,18446744073709551615,99999999999999999999,1.5e308,5e-324]})",
       "[0,0,1.0,-1,18446744073709551615,1e+20,1.5e+308,5e-324] [0 0 1 -1 1.8446744073709552e+19 "
       "1e+20 1.5e+308 5e-324]"},
      // Around the document.
      {"byte order mark", txID, "\xEF\xBB\xBF{\"transactionId\":\"bom\"}", "bom"},
      {"blanks around", txID, " \t\r\n{\"transactionId\":\"t\"}\n ", "t"},
      {"NUL after the document", txID, std::string("{\"transactionId\":\"t\"}\0x", 23), "t"},
      {"text after the document", txID, R"({"transactionId":"t"} x)",
       "error: [json.exception.parse_error.101] parse error at line 1, column 23: syntax error "
       "while parsing value - invalid literal; last read: '\"t\"} x'; expected end of input"},
      {"two documents", txID, R"({"transactionId":"t"}{})",
       "error: [json.exception.parse_error.101] parse error at line 1, column 22: syntax error "
       "while parsing value - unexpected '{'; expected end of input"},
      {"empty text", txID, "",
       "error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"only blanks", txID, "  ",
       "error: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"unterminated", txID, R"({"transactionId":"t)",
       "error: [json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
       "while parsing value - invalid string: missing closing quote; last read: '\"t'"},
      {"trailing comma", txID, R"({"transactionId":"t",})",
       "error: [json.exception.parse_error.101] parse error at line 1, column 22: syntax error "
       "while parsing object key - unexpected '}'; expected string literal"},
      {"null document", txID, "null", ""},
      {"null list", orgs, "null", "0"},
      {"number document", txID, "5",
       "error: json: cannot unmarshal number into value of type models.TransactionResponse"},
      {"text where a list is expected", orgs, R"("x")",
       "error: json: cannot unmarshal string into value of type []models.Organization"},
      // The bounds, before and beside the parser.
      {"too deep", notes, std::string(129, '[') + std::string(129, ']'),
       "error: JSON nests deeper than 128"},
      {"deep but within", notesSize,
       R"({"notes":)" + std::string(127, '[') + std::string(127, ']') + "}", "254"},
      {"too deep and malformed", notes, std::string(200, '[') + "x",
       "error: JSON nests deeper than 128"},
      {"list past its byte bound", orgs, tooManyOrgs,
       "error: json: cannot unmarshal array of " + std::to_string(maxOrgs + 1) +
           " elements (at most " + std::to_string(maxOrgs) +
           ") into value of type []models.Organization"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.name;
}

// The keys are not in alphabetical order, so the output cannot come from dumping a plain
// nlohmann::json object, which would put filterPostDTOs first. The list is left unset here and
// must be written as [], not as null.
TEST(Encode, ReviewRequestKeepsKeyOrderAndEmptyArray) {
  ReviewRequest r;
  r.StartIndex = 0;
  r.Status = "Pending";
  EXPECT_EQ(EncodeJSON(r), R"({"startIndex":0,"status":"Pending","filterPostDTOs":[]})");
}

// A byte that is not UTF-8 is replaced by U+FFFD, the three bytes EF BF BD, and the text around it
// is kept.
TEST(Encode, DomainLists) {
  // An empty list as the outermost value is written as null, unlike the empty list inside
  // ReviewRequest, which is written as [].
  EXPECT_EQ(EncodeJSON(std::vector<Domain>{}), "null");
  EXPECT_EQ(EncodeJSON(std::vector<Domain>{{"a.example"}, {"b.example"}}),
            R"([{"domain":"a.example"},{"domain":"b.example"}])");
  // Bytes that are not UTF-8 never make encoding throw.
  EXPECT_EQ(EncodeJSON(std::vector<Domain>{{"bad\xff.example"}}),
            "[{\"domain\":\"bad\xEF\xBF\xBD.example\"}]");
}

// Each member is written as Name:value, and empty text leaves nothing after the colon. Adding,
// renaming or reordering a member in the log text means changing the expected string below.
TEST(LogValue, RendersOrganizationsMemberByMember) {
  OrganizationResponse a;
  a.ID = "42";
  a.OrganizationName = "Example";
  a.State = "Attica";
  a.Locality = "Athens";
  a.Country = "GR";
  OrganizationResponse b;
  b.ID = "7";
  b.IsBaseDomain = true;
  // Exercises each kind of value in an untyped slot. The keys come out sorted (a, m, z), text
  // loses its quotes, null becomes <nil>, an empty object becomes map[], and 1000000 is written as
  // 1e+06 while -2 stays as it is. The first record leaves this slot unset, which also prints
  // <nil>.
  b.GroupDomains = nlohmann::json::parse(R"({"z":1000000,"a":[1.5,"x y",true,null,{}],"m":-2})");

  const std::string want =
      "[{ID:42 OrganizationName:Example OrganizationUnitName: State:Attica Locality:Athens "
      "Country:GR Dn: OrganizationNameLocalized: OrganizationUnitNameLocalized: StateLocalized: "
      "LocalityLocalized: OrganizationIdentifier: IsBaseDomain:false JurisdictionCountry: "
      "JurisdictionState: JurisdictionLocality: BusinessCategory: Serial: GroupDomains:<nil>} "
      "{ID:7 OrganizationName: OrganizationUnitName: State: Locality: Country: Dn: "
      "OrganizationNameLocalized: OrganizationUnitNameLocalized: StateLocalized: "
      "LocalityLocalized: OrganizationIdentifier: IsBaseDomain:true JurisdictionCountry: "
      "JurisdictionState: JurisdictionLocality: BusinessCategory: Serial: "
      "GroupDomains:map[a:[1.5 x y true <nil> map[]] m:-2 z:1e+06]}]";
  // Records in a list are separated by one space inside square brackets. An empty list gives "[]",
  // not the null that EncodeJSON writes.
  const log::Value v = LogValue(std::vector<OrganizationResponse>{a, b});
  EXPECT_EQ(v.text(), want);
  EXPECT_EQ(LogValue(std::vector<OrganizationResponse>{}).text(), "[]");
}

TEST(LogValue, RendersNestedRecordsAndIntegers) {
  CertificateResponse c;
  // The values are given by position, so this line depends on the order in which the order record
  // declares its fields: ID, chained flag, issue time, duration.
  c.Orders.push_back({"o1", true, "", 12});
  const std::string text = LogValue(c).text();
  // Looks only for the nested part, so the test does not depend on the members around it. The
  // whole text is printed if the search fails.
  EXPECT_NE(text.find("Orders:[{OrderID:o1 IsChainedTransaction:true IssuedAt: Duration:12}]"),
            std::string::npos)
      << text;
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. It fixes which three members come first, each of them empty here.
  EXPECT_EQ(text.rfind("{PKCS7: Certificate: PemBundle:", 0), 0u) << text;
}

}  // namespace
}  // namespace zavrin::models
