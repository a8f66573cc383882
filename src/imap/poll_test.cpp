#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "imap/mailbox.h"
#include "imap/session.h"
#include "imap/transport.h"
#include "support/log_capture.h"

namespace zavrin::imap {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testsupport::CountOf;
using testsupport::LogCapture;

// A mailbox whose every cycle is scripted: the mails the search finds, or a failure.
class ScriptedMailbox : public Mailbox {
 public:
  std::deque<Result<std::vector<FetchedMail>>> cycles;
  int searches = 0;

  Result<std::vector<uint32_t>> Search(const std::string& subject) override {
    EXPECT_EQ(subject, "ZAVRIN - DNS Change Validation");
    ++searches;
    if (cycles.empty()) return Error("script ran out");
    if (!cycles.front().ok()) {
      Error e = cycles.front().error();
      cycles.pop_front();
      return e;
    }
    std::vector<uint32_t> ids(cycles.front()->size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i + 1);
    if (ids.empty()) cycles.pop_front();
    return ids;
  }
  Result<std::vector<FetchedMail>> Fetch(const std::vector<uint32_t>&) override {
    Result<std::vector<FetchedMail>> mails = std::move(cycles.front());
    cycles.pop_front();
    return mails;
  }
};

FetchedMail mail(std::string date, std::string_view domain, std::string_view code) {
  return {std::move(date), "Subject: s\r\n\r\n" + std::string(domain) + " IN TXT &quot;" +
                               std::string(code) + "&quot;\r\n"};
}

PollSettings settings(std::vector<std::string> domains, int* sleeps) {
  PollSettings s;
  s.validationStart = sys_days{2026y / 12 / 20} + 12h;
  s.domains = std::move(domains);
  s.sleep = [sleeps](milliseconds d) {
    EXPECT_EQ(d, 5000ms);
    ++*sleeps;
  };
  return s;
}

TEST(PollForCodes, CyclesUntilEveryDomainHasTheNewestCode) {
  ScriptedMailbox box;
  const std::string noon = "Sun, 20 Dec 2026 12:00:00 +0000";
  box.cycles.push_back(std::vector<FetchedMail>{});
  box.cycles.push_back(std::vector<FetchedMail>{mail(noon, "a.example", "A-OLD")});
  // The next cycle fetches the old mail again, a newer one listed before it, and b.example.
  box.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 13:00:05 +0100", "a.example", "A-NEW"),
                               mail(noon, "a.example", "A-OLD"), mail(noon, "b.example", "B")});
  int sleeps = 0;
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, settings({"a.example", "b.example"}, &sleeps));
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_EQ(codes->at("a.example").Code, "A-NEW");
  EXPECT_EQ(codes->at("a.example").mailDate.offsetMinutes, 60);
  EXPECT_EQ(codes->at("b.example").Code, "B");
  EXPECT_EQ(box.searches, 3);
  EXPECT_EQ(sleeps, 2);  // after the empty cycle (logged) and after the incomplete one (silent)
  EXPECT_EQ(CountOf(log.Text(), "INFO No emails found, waiting for emails\n"), 1);
  EXPECT_EQ(CountOf(log.Text(), "\n"), 1);
}

TEST(PollForCodes, GraceRuleAndUnreadableMails) {
  ScriptedMailbox box;
  box.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 11:59:59 +0000", "a.example", "IN-GRACE"),
                               mail("Sun, 20 Dec 2026 11:59:58 +0000", "b.example", "TOO-EARLY"),
                               mail("", "b.example", "NO-DATE"),
                               FetchedMail{"Sun, 20 Dec 2026 12:00:05 +0000",
                                           "no header line\r\n\r\nb.example IN TXT &quot;X&quot;"},
                               mail("Sun, 20 Dec 2026 12:00:05 +0000", "b.example", "LATER")});
  int sleeps = 0;
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, settings({"a.example", "b.example"}, &sleeps));
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_EQ(codes->at("a.example").Code, "IN-GRACE");
  EXPECT_EQ(codes->at("b.example").Code, "LATER");
  const std::string text = log.Text();
  EXPECT_THAT(text,
              HasSubstr(" INFO Ignoring email date=2026-12-20T11:59:58.000Z validationStart="));
  EXPECT_THAT(text, HasSubstr(" deltaSeconds=2 graceDelta=1\n"));
  EXPECT_THAT(text, HasSubstr(" INFO Ignoring email date=0001-01-01T00:00:00.000Z "));
  EXPECT_THAT(text, HasSubstr(" WARN Skipping unreadable email error=\"malformed mail: "));
  EXPECT_EQ(CountOf(text, "\n"), 3);
}

TEST(PollForCodes, FailuresEndThePollAndLoseTheCodes) {
  ScriptedMailbox box;
  box.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 12:00:00 +0000", "a.example", "A")});
  box.cycles.push_back(Error("imap search: connection lost"));
  int sleeps = 0;
  Result<ValidationCodes> codes = PollForCodes(box, settings({"a.example", "b.example"}, &sleeps));
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(), "imap search: connection lost");

  // A failing fetch after a search that found a mail.
  struct : ScriptedMailbox {
    Result<std::vector<uint32_t>> Search(const std::string&) override {
      return std::vector<uint32_t>{1};
    }
  } box2;
  box2.cycles.push_back(Result<std::vector<FetchedMail>>(Error("imap fetch: connection lost")));
  Result<ValidationCodes> fetched = PollForCodes(box2, settings({"a.example"}, &sleeps));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), "imap fetch: connection lost");
}

// A fake clock that the fake sleep moves on.
struct FakeTime {
  steady_clock::time_point now{};
  std::vector<milliseconds> sleeps;
  void install(PollSettings& s) {
    s.start = now;
    s.now = [this] { return now; };
    s.sleep = [this](milliseconds d) {
      sleeps.push_back(d);
      now += d;
    };
  }
};

TEST(PollForCodes, MailTimeoutNamesTheDomainsStillMissing) {
  // 12 s limit, 5 s pauses: searches at 0, 5, 10, a pause cut to 2 s, a last search at 12.
  ScriptedMailbox box;
  box.cycles.push_back(std::vector<FetchedMail>{});
  box.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 12:00:00 +0000", "b.example", "B")});
  for (int i = 0; i < 10; ++i) box.cycles.push_back(std::vector<FetchedMail>{});
  int unused = 0;
  PollSettings s = settings({"c.example", "b.example", "a.example"}, &unused);
  s.mailTimeout = 12s;
  FakeTime clock;
  clock.now += 1h;
  clock.install(s);
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, s);
  ASSERT_FALSE(codes.ok());
  EXPECT_EQ(codes.error().message(),
            "no validation code within 12 seconds for: c.example, a.example");
  EXPECT_THAT(clock.sleeps, ::testing::ElementsAre(5000ms, 5000ms, 2000ms));
  EXPECT_EQ(box.searches, 4);

  // The limit counts from the start of the call: time spent before polling began counts too.
  ScriptedMailbox late;
  for (int i = 0; i < 3; ++i) late.cycles.push_back(std::vector<FetchedMail>{});
  PollSettings t = settings({"a.example"}, &unused);
  t.mailTimeout = 12s;
  FakeTime clock2;
  clock2.install(t);
  clock2.now += 11500ms;
  Result<ValidationCodes> lateCodes = PollForCodes(late, t);
  ASSERT_FALSE(lateCodes.ok());
  EXPECT_THAT(clock2.sleeps, ::testing::ElementsAre(500ms));
  EXPECT_EQ(late.searches, 2);

  // 0 is no limit: the poll runs on until the codes are there.
  ScriptedMailbox slow;
  for (int i = 0; i < 1000; ++i) slow.cycles.push_back(std::vector<FetchedMail>{});
  slow.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 12:00:00 +0000", "a.example.", "A")});
  PollSettings u = settings({"a.example."}, &unused);
  u.mailTimeout = 0s;
  FakeTime clock3;
  clock3.install(u);
  Result<ValidationCodes> slowCodes = PollForCodes(slow, u);
  ASSERT_TRUE(slowCodes.ok()) << slowCodes.error().message();
  EXPECT_EQ(slowCodes->at("a.example.").Code, "A");
  EXPECT_EQ(clock3.sleeps.size(), 1000u);
}

TEST(ResponseBounds, LiteralsAndLinesWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string failure;
  };
  const std::string tooLarge = "the server sent a literal larger than 32 bytes";
  const std::string malformed =
      "the server sent a literal announcement other than {N} at a line's end";
  const std::string misplaced = "the server sent a literal outside an untagged data response";
  const std::string openQuote = "the server sent a quoted string that does not end on its line";
  const std::vector<Case> cases = {
      {"literal at the limit, its bytes not counted as a line",
       {"* 1 FETCH (BODY[] {32}\r\n", std::string(32, 'x'), ")\r\n"},
       ""},
      {"literal over the limit", {"* 1 FETCH (BODY[] {33}\r\n"}, tooLarge},
      {"announcement split across reads", {"* 1 FETCH (BODY[] {", "3", "3}", "\r", "\n"}, tooLarge},
      {"huge size does not wrap", {"* 1 {99999999999999999999}\r\n"}, tooLarge},
      // The parser sizes its buffer from the announcement before it reads on.
      {"size refused at its brace, whatever follows", {"* 1 FETCH (BODY[] {33}\r$\n"}, tooLarge},
      {"size refused when other text follows it",
       {"* 1 FETCH (BODY[] {99999999}\xda\r\n"},
       tooLarge},
      // The parser would read a literal from the next byte on; this scan would not.
      {"announcement with text after it", {"* 1 FETCH (BODY[] {8}x", "\r\n"}, malformed},
      {"announcement with a lone CR", {"* 1 FETCH (BODY[] {8}\rx\n"}, malformed},
      {"braces inside a quoted string are text", {"* 1 FETCH (\"{99} \\\" {98}\")\r\n"}, ""},
      // The parser reads a quoted string on past a line break: the scan must not lose it.
      {"a quoted string left open at the line's end", {"* OK \"open\r\n"}, openQuote},
      {"a line feed inside a quoted string", {"* 1 (\"a\n\" {99}\r\n"}, openQuote},
      {"braces that announce nothing are text", {"* OK {} {x} {+3} is text\r\n"}, ""},
      // Loose forms the parser takes as announcements too.
      {"blanks or a minus inside the braces", {"* 1 FETCH (BODY[] { 8 }\r\n"}, malformed},
      {"a huge size with a blank after it", {"* 1 (BODY[] {99999999 }\r\n"}, tooLarge},
      // Where the parser reads text, a literal's content would be read as protocol.
      {"a literal in a status response", {"* OK [ALERT] {5}\r\n"}, misplaced},
      {"a literal in a tagged reply", {"3 OK {5}\r\n"}, misplaced},
      {"a literal in a continuation request", {"+ {5}\r\n"}, misplaced},
      {"a literal that contains a brace", {"* 1 FETCH (BODY[] {8}\r\n", "{99}\r\n..", ")\r\n"}, ""},
      {"line over the limit",
       {"* OK " + std::string(40, 'y') + "\r\n"},
       "the server sent a line longer than 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseBounds bounds(32);
    std::string failure;
    for (const std::string& chunk : c.chunks) {
      failure = bounds.Feed(chunk);
      if (!failure.empty()) break;
    }
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(MaskPassword, RawAndQuotedForms) {
  EXPECT_EQ(MaskPassword("1 LOGIN \"u\" \"p\\\"w\"\r\n", "p\"w"), "1 LOGIN \"u\" \"<masked>\"\r\n");
  EXPECT_EQ(MaskPassword("1 LOGIN u secret\r\n", "secret"), "1 LOGIN u <masked>\r\n");
  EXPECT_EQ(MaskPassword("2 SELECT INBOX\r\n", ""), "2 SELECT INBOX\r\n");
}

}  // namespace
}  // namespace zavrin::imap
