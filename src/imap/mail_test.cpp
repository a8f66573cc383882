/*
 * Checks the pure mail functions against literal mails, dates and code entries; no connection is
 * involved. The extraction tests build a raw message, pass it to ExtractCodes with a matcher and a
 * list of wanted domains, and compare domain and code in order, or the error text. The other tests
 * check date parsing, the grace rule and merging on fixed instants, so no result depends on the
 * clock. The tests share no state and can run in any order.
 */
#include "imap/mail.h"

#include <cstring>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zavrin::imap {
namespace {

using namespace std::chrono;
using ::testing::ElementsAreArray;

struct ExtractCase {
  const char* name;
  std::string raw;
  std::vector<std::pair<std::string, std::string>> want;  // domain, code, in order
};

// The body follows the empty line with no transfer encoding declared, so its text reaches the
// matcher as written. ExtractCodes does not look at the Subject: other rows use `Subject: s` and
// still yield codes.
std::string plainMail(std::string_view body) {
  return "Subject: ZAVRIN - DNS Change Validation\r\nDate: Sun, 20 Dec 2026 12:00:00 +0000\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n" +
         std::string(body);
}

TEST(ExtractCodes, TableOfMails) {
  // Two rows need tracing. In the greedy one the domain runs up to the last ` IN TXT &quot;` that
  // still has a closing `&quot;`, so `one` becomes part of the name, while the code stops at the
  // first closing quote and is `two`, not `two&quot;x`. In the quoted-printable one `=\r\n` is a
  // soft line break that joins `ZAVRIN-` to `QP`, and `=3D` decodes to `=`.
  const std::vector<ExtractCase> cases = {
      {"html markup before the name stays in it",
       plainMail("<p>a.example. IN TXT &quot;ZAVRIN-1&quot;</p>\r\n"),
       {{"<p>a.example", "ZAVRIN-1"}}},
      {"bare domain with final dot and blanks",
       plainMail("   a.example.  IN TXT &quot;ZAVRIN-2&quot;\r\n"),
       {{"a.example", "ZAVRIN-2"}}},
      {"leading dots too",
       plainMail("..a.example.. IN TXT &quot;C3&quot;\n"),
       {{"a.example", "C3"}}},
      {"other domain and other case are not found",
       plainMail("b.example IN TXT &quot;X&quot;\nA.EXAMPLE IN TXT &quot;Y&quot;\n"),
       {}},
      {"plain quotes do not count", plainMail("a.example IN TXT \"C\"\n"), {}},
      {"lazy code, greedy domain: last opening quote with a closing one after it",
       plainMail("a.example IN TXT &quot;one&quot; b IN TXT &quot;two&quot;x&quot;\n"),
       {{"a.example IN TXT &quot;one&quot; b", "two"}}},
      {"empty code", plainMail("a.example IN TXT &quot;&quot;\n"), {{"a.example", ""}}},
      {"every line in order, duplicates kept",
       plainMail("a.example IN TXT &quot;1&quot;\nc.example IN TXT &quot;2&quot;\n"
                 "a.example IN TXT &quot;3&quot;"),
       {{"a.example", "1"}, {"c.example", "2"}, {"a.example", "3"}}},
      {"quoted-printable decoded",
       "Subject: s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable"
       "\r\n\r\na.example IN TXT &quot;ZAVRIN-=\r\nQP=3D&quot;\r\n",
       {{"a.example", "ZAVRIN-QP="}}},
      {"base64 decoded",
       // "a.example IN TXT &quot;B64&quot;\n"
       "Subject: s\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "YS5leGFtcGxlIElOIFRYVCAmcXVvdDtCNjQmcXVvdDsK\r\n",
       {{"a.example", "B64"}}},
      {"multipart: inline parts read, attachment skipped",
       "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
       "--XX\r\nContent-Type: text/plain\r\n\r\na.example IN TXT &quot;TEXT&quot;\r\n"
       "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=c.txt\r\n"
       "\r\nc.example IN TXT &quot;ATTACHED&quot;\r\n"
       "--XX\r\nContent-Type: multipart/alternative; boundary=\"YY\"\r\n\r\n"
       "--YY\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "Yy5leGFtcGxlIElOIFRYVCAmcXVvdDtOU1QmcXVvdDs=\r\n--YY--\r\n--XX--\r\n",
       {{"a.example", "TEXT"}, {"c.example", "NST"}}},
      {"LF line ends", "Subject: s\n\na.example IN TXT &quot;LF&quot;\n", {{"a.example", "LF"}}},
      {"no headers at all, body after the empty line",
       "\r\na.example IN TXT &quot;N&quot;\r\n",
       {{"a.example", "N"}}},
  };
  CodeMatcher matcher;
  // Only matches whose domain equals a wanted name are returned, so the two odd names must be
  // listed here; without them the markup row and the greedy row would yield nothing.
  const std::vector<std::string> domains = {"a.example", "c.example", "<p>a.example",
                                            "a.example IN TXT &quot;one&quot; b"};
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<CodeMatcher::Match>> got = ExtractCodes(c.raw, domains, matcher);
    // Stops the test on failure, because the loop below dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& m : *got) pairs.emplace_back(m.domain, m.code);
    // Compares order and count as well, so a lost duplicate fails, and an empty `want` demands
    // that nothing was found.
    EXPECT_THAT(pairs, ElementsAreArray(c.want));
  }
}

TEST(ExtractCodes, NotAMailFails) {
  CodeMatcher matcher;
  // In turn: no bytes at all, a line without a colon, headers never ended by an empty line, and a
  // bad header line before the empty line. An empty first line, by contrast, is accepted as a mail
  // without headers in the table above.
  for (const std::string raw : {"", "this is not a mail\r\n", "Subject: s\r\n",
                                "Subject: s\r\nno colon here\r\n\r\nbody\r\n"}) {
    SCOPED_TRACE(raw);
    Result<std::vector<CodeMatcher::Match>> got = ExtractCodes(raw, {"a.example"}, matcher);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("malformed mail"));
  }
}

// A wanted name written with its final dot matches the mail's name with or without one, and
// the code is filed under the name as it was asked for.
TEST(ExtractCodes, FinalDotOnEitherSide) {
  CodeMatcher matcher;
  const std::string raw = plainMail(
      "a.example. IN TXT &quot;A&quot;\nb.example IN TXT &quot;B&quot;\n"
      "c.example.. IN TXT &quot;C&quot;\n");
  // Both spellings of c.example are wanted, so its single line in the mail yields two matches, in
  // the order of this list.
  Result<std::vector<CodeMatcher::Match>> got =
      ExtractCodes(raw, {"a.example", "b.example.", "c.example", "c.example."}, matcher);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : *got) pairs.emplace_back(m.domain, m.code);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a.example", "A"}, {"b.example.", "B"}, {"c.example", "C"}, {"c.example.", "C"}};
  EXPECT_THAT(pairs, ElementsAreArray(want));
}

// A part that ends the mail used to make the transfer decoder read the byte after the buffer
// (found by the fuzzer, seen by AddressSanitizer; fuzz/corpus/mail_codes keeps the input). The
// mail is held in a buffer of exactly its size, and whatever it yields, nothing is read past it.
TEST(ExtractCodes, PartEndingTheBufferIsReadWithinIt) {
  CodeMatcher matcher;
  static const char kMail[] =
      "Date: 20 Dec 20 6212:00:00 -0130\r\nMI-Type: text/"
      "plain\r\nContent-Transfer-Encoding: quoted-printab"
      "le\r\n\r\nb.example IN (\x00""\x00""\x00""\x00""\x00""\x00""\x00""t;ZAVRIN-=\r\nQP=3D&quo"
      "t;\r\n--XX\r\n\r\nMIME-Version: 1.0\r\nC\r\n\r\nb.example IN"
      " (\x00""\x00""\x00""\x00""\x00""\x00""\x00""t;ZAVRIN-=\r\nQP=3D\r\nContent-Type: multip"
      "art/mixed; boundary=\"XX\"\r\n\r\n--XX\r:IFRYVCAmc sX\n\n"
      "aV=?";
  // The length is passed because the mail contains zero bytes, at which construction from the bare
  // pointer would stop; the minus 1 drops the literal's own terminator.
  const std::string mail(kMail, sizeof kMail - 1);
  // A std::string keeps a terminator after its text, so a read one byte too far would stay inside
  // its memory and go unnoticed. This array ends with the mail's last byte.
  const std::unique_ptr<char[]> exact(new char[mail.size()]);
  std::memcpy(exact.get(), mail.data(), mail.size());
  (void)ExtractCodes(std::string_view(exact.get(), mail.size()), {"a.example"}, matcher);
}

TEST(ExtractCodes, DeepNestingIsRefusedBeforeTheParser) {
  // Builds `depth` boundaries, each multipart inside the one before. For depth 3 the header
  // declares b0, the loop b1 and b2, the record stands under `--b2`, and the closers run b2, b1,
  // b0. The inner parameter is spelled `BOUNDARY = ` so that the count has to recognise it in
  // capitals and with blanks around the equals sign.
  auto nested = [](int depth) {
    std::string s = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
    for (int i = 1; i < depth; ++i) {
      s += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; BOUNDARY = \"b" +
           std::to_string(i) + "\"\r\n\r\n";
    }
    s += "--b" + std::to_string(depth - 1) + "\r\n\r\na.example IN TXT &quot;X&quot;\r\n";
    for (int i = depth - 1; i >= 0; --i) s += "--b" + std::to_string(i) + "--\r\n";
    return s;
  };
  CodeMatcher matcher;
  Result<std::vector<CodeMatcher::Match>> shallow =
      ExtractCodes(nested(100), {"a.example"}, matcher);
  ASSERT_TRUE(shallow.ok()) << shallow.error().message();
  // At exactly 100 boundaries the innermost part must still be read, not merely accepted.
  EXPECT_EQ(shallow->size(), 1u);
  Result<std::vector<CodeMatcher::Match>> deep = ExtractCodes(nested(101), {"a.example"}, matcher);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "malformed mail: more than 100 multipart boundaries");
}

TEST(ExtractCodes, ManyPartsAreRefusedBeforeTheParser) {
  CodeMatcher matcher;
  // Writes n empty parts, then one with the record. With the last opening and the closing
  // delimiter that makes n + 2 lines starting with `--b`: 1000 for 998, 1001 for 999. The 2000
  // dashed lines are twice the limit, so counting them would already fail the smaller mail.
  const auto parts = [](size_t n) {
    std::string raw = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (size_t i = 0; i < n; ++i) raw += "--b\r\n\r\n";
    // Rules drawn with dashes are no delimiters.
    for (int i = 0; i < 2000; ++i) raw += "-------\r\n";
    return raw + "--b\r\n\r\na.example IN TXT &quot;C&quot;\r\n--b--\r\n";
  };
  Result<std::vector<CodeMatcher::Match>> within = ExtractCodes(parts(998), {"a.example"}, matcher);
  ASSERT_TRUE(within.ok()) << within.error().message();
  EXPECT_EQ(within->size(), 1u);
  Result<std::vector<CodeMatcher::Match>> over = ExtractCodes(parts(999), {"a.example"}, matcher);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "malformed mail: more than 1000 MIME parts");
}

TEST(MailDates, ParsedWithTheirZone) {
  const MailDate d = ParseMailDate("Sun, 20 Dec 2026 13:30:05 +0130");
  // The time is held in UTC: 13:30:05 less 1 h 30 min is 12:00:05. The offset is kept beside it so
  // that formatting can restore the mail's local time.
  EXPECT_EQ(d.time, sys_days{2026y / December / 20} + 12h + 5s);
  EXPECT_EQ(d.offsetMinutes, 90);
  EXPECT_EQ(FormatMailDate(d), "2026-12-20T13:30:05.000+01:30");
  EXPECT_EQ(FormatMailDate(ParseMailDate("20 Dec 2026 12:00:00 -0000")),
            "2026-12-20T12:00:00.000Z");
  // A negative offset is added: 02:00 plus 2 h 30 min is 04:30 UTC.
  EXPECT_EQ(ParseMailDate("20 Dec 2026 02:00:00 -0230").time,
            sys_days{2026y / 12 / 20} + 4h + 30min);
  // The last two have the right form but name a day or an hour that does not exist; they must be
  // rejected, not rolled over into the next month or day.
  for (const char* bad :
       {"", "yesterday", "31 Feb 2026 12:00:00 +0000", "20 Dec 2026 25:00:00 +0000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseMailDate(bad).time, UnreadableMailDate().time);
  }
  EXPECT_EQ(FormatMailDate(UnreadableMailDate()), "0001-01-01T00:00:00.000Z");
}

TEST(GraceRule, OneSecondAroundTheStart) {
  const auto start = sys_days{2026y / 12 / 20} + 12h;
  auto at = [](sys_time<microseconds> t) { return MailDate{t, 0}; };
  // The bound is strict: a mail exactly graceDelta seconds early still counts.
  EXPECT_EQ(TooEarlyBy(at(start - 1s), start, 1), std::nullopt);
  // The result is the whole distance to the start, 1.5 s, not the 0.5 s beyond the grace.
  EXPECT_EQ(TooEarlyBy(at(start - 1500ms), start, 1), 1.5);
  EXPECT_EQ(TooEarlyBy(at(start + 5s), start, 1), std::nullopt);
  EXPECT_EQ(TooEarlyBy(at(start - 10s), start, 0), 10.0);
  EXPECT_EQ(TooEarlyBy(at(start - 10s), start, 10), std::nullopt);
  const std::optional<double> unreadable = TooEarlyBy(UnreadableMailDate(), start, 1);
  ASSERT_TRUE(unreadable.has_value());
  // An unreadable date stands for the year 1, about 740,000 days before the start and so above the
  // 730,000 tested here. Such a mail is therefore ignored as too early under any ordinary grace.
  EXPECT_GT(*unreadable, 2000.0 * 365 * 86400);
}

TEST(MergeCode, NewestWinsFirstOnEqualDates) {
  const auto t = sys_days{2026y / 12 / 20} + 12h;
  ValidationCodes codes;
  MergeCode(codes, "a.example", "NEW", MailDate{t + 1s, 0});
  MergeCode(codes, "a.example", "OLD", MailDate{t, 0});
  // Same instant as NEW but another offset: equality is decided on the time alone, so the entry
  // held stays.
  MergeCode(codes, "a.example", "SAME", MailDate{t + 1s, 60});
  MergeCode(codes, "b.example", "B1", MailDate{t, 0});
  // One microsecond is enough to count as newer.
  MergeCode(codes, "b.example", "B2", MailDate{t + 1us, 0});
  EXPECT_EQ(codes.at("a.example").Code, "NEW");
  EXPECT_EQ(codes.at("b.example").Code, "B2");
}

}  // namespace
}  // namespace zavrin::imap
