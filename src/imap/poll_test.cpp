/*
 * Drives PollForCodes against a mailbox that runs from a script, and feeds ResponseBounds and
 * MaskPassword literal wire text. A poll test queues search cycles, passes settings whose sleep is
 * replaced so that no real time passes, then checks both the result and the calls the mailbox
 * recorded. Mails get their UIDs on arrival, so the order in which a test lists them fixes the
 * UIDs it expects later. The timeout tests also replace the clock, which their fake sleep moves
 * on. The bounds tests are tables of chunks, fed in turn to a fresh scanner until it reports a
 * failure or the chunks run out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "imap/mailbox.h"
#include "imap/session.h"
#include "imap/bounds.h"
#include "support/log_capture.h"

namespace zavrin::imap {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using testsupport::CountOf;
using testsupport::LogCapture;

// A mailbox whose every cycle is scripted: the mails that arrive before the cycle's search (UIDs
// count up from 1 in arrival order), or a failure of that search. It answers in UID order, as
// a server does, and records what it was asked for.
class ScriptedMailbox : public Mailbox {
 public:
  // One entry is used up per Search; an Error entry makes that search fail.
  std::deque<Result<std::vector<FetchedMail>>> cycles;
  // The mails delivered so far. Nothing is removed, so the mail with UID n stays at index n - 1.
  std::vector<FetchedMail> box;
  int searches = 0;
  // The UID lists as passed, one per call and in call order, so tests can check batching as well
  // as content.
  std::vector<std::vector<uint32_t>> described, fetched;
  // While set, Fetch fails with it, but the request is still recorded.
  std::optional<Error> fetchFailure;

  // Answers with the UIDs of the whole box, not just the new arrivals. Old mails therefore turn up
  // again in each cycle, and it is up to the poll to remember which ones it has already handled.
  Result<std::vector<uint32_t>> Search(const std::string& subject) override {
    EXPECT_EQ(subject, "ZAVRIN - DNS Change Validation");
    ++searches;
    // A poll that searches more often than scripted gets an error here instead of looping forever
    // on empty answers.
    if (cycles.empty()) return Error("script ran out");
    // Moved out before pop_front, which destroys the element.
    Result<std::vector<FetchedMail>> arriving = std::move(cycles.front());
    cycles.pop_front();
    if (!arriving.ok()) return arriving.error();
    for (FetchedMail& m : *arriving) {
      // The size is read before the push, so the first mail gets UID 1.
      m.uid = static_cast<uint32_t>(box.size() + 1);
      box.push_back(std::move(m));
    }
    std::vector<uint32_t> uids;
    for (const FetchedMail& m : box) uids.push_back(m.uid);
    return uids;
  }
  Result<std::vector<MailSummary>> Describe(const std::vector<uint32_t>& uids) override {
    described.push_back(uids);
    std::vector<MailSummary> out;
    for (const FetchedMail& m : box) {
      // Walks the box rather than the request, so a request for {3, 2} is answered with 2, then 3.
      // The caller must match answers by UID, not by position.
      if (std::find(uids.begin(), uids.end(), m.uid) != uids.end()) {
        out.push_back({m.uid, m.envelopeDate, m.raw.size()});
      }
    }
    return out;
  }
  Result<std::vector<FetchedMail>> Fetch(const std::vector<uint32_t>& uids) override {
    fetched.push_back(uids);
    if (fetchFailure) return *fetchFailure;
    std::vector<FetchedMail> out;
    for (const FetchedMail& m : box) {
      if (std::find(uids.begin(), uids.end(), m.uid) != uids.end()) out.push_back(m);
    }
    return out;
  }
};

// Builds a mail whose body holds one TXT record with its quotes HTML-escaped. The UID is not set
// here because Search assigns it on arrival.
FetchedMail mail(std::string date, std::string_view domain, std::string_view code) {
  return {std::move(date), "Subject: s\r\n\r\n" + std::string(domain) + " IN TXT &quot;" +
                               std::string(code) + "&quot;\r\n"};
}

// Settings with the validation start at 12:00:00 UTC, the moment the mail dates in these tests are
// measured against. The sleep only counts its calls through the pointer, so the counter must
// outlive the poll.
PollSettings settings(std::vector<std::string> domains, int* sleeps) {
  PollSettings s;
  s.validationStart = sys_days{2026y / 12 / 20} + 12h;
  s.domains = std::move(domains);
  s.sleep = [sleeps](milliseconds d) {
    // The pause is not set here, so this pins the one PollSettings comes with.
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
  // A newer mail for a.example and one for b.example arrive; the old one is not fetched again.
  box.cycles.push_back(std::vector<FetchedMail>{
      mail("Sun, 20 Dec 2026 13:00:05 +0100", "a.example", "A-NEW"), mail(noon, "b.example", "B")});
  int sleeps = 0;
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, settings({"a.example", "b.example"}, &sleeps));
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  // 13:00:05 +0100 is 12:00:05 UTC, five seconds after A-OLD. The comparison is between instants,
  // while the mail's own offset of 60 minutes is kept in the result.
  EXPECT_EQ(codes->at("a.example").Code, "A-NEW");
  EXPECT_EQ(codes->at("a.example").mailDate.offsetMinutes, 60);
  EXPECT_EQ(codes->at("b.example").Code, "B");
  EXPECT_EQ(box.searches, 3);
  // The third search returns 1, 2 and 3, but UID 1 was read in the second cycle, so only the two
  // new ones are requested, newest first.
  EXPECT_THAT(box.fetched,
              ::testing::ElementsAre(std::vector<uint32_t>{1}, std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(sleeps, 2);  // after the empty cycle (logged) and after the incomplete one (silent)
  EXPECT_EQ(CountOf(log.Text(), "INFO No emails found, waiting for emails\n"), 1);
  // Counting line feeds proves that the message above is the whole log.
  EXPECT_EQ(CountOf(log.Text(), "\n"), 1);
}

// With the start at 12:00:00, IN-GRACE is one second early and passes because the grace is 1.
// TOO-EARLY is two seconds early and is ignored. All mails arrive in one cycle, and a rejected one
// must not end the poll.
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
  // The mail with the broken header has the same date as LATER and is listed before it, so it
  // would win the tie if its record were read. Getting LATER shows that it contributed nothing.
  EXPECT_EQ(codes->at("b.example").Code, "LATER");
  const std::string text = log.Text();
  EXPECT_THAT(text,
              HasSubstr(" INFO Ignoring email date=2026-12-20T11:59:58.000Z validationStart="));
  EXPECT_THAT(text, HasSubstr(" deltaSeconds=2 graceDelta=1\n"));
  // An empty date is treated as the start of year 1, so that mail is dropped as too early rather
  // than reported as unreadable.
  EXPECT_THAT(text, HasSubstr(" INFO Ignoring email date=0001-01-01T00:00:00.000Z "));
  EXPECT_THAT(text, HasSubstr(" WARN Skipping unreadable email error=\"malformed mail: "));
  // One line for each of the three rejected mails, and none for the accepted ones.
  EXPECT_EQ(CountOf(text, "\n"), 3);
}

// The code for a.example is already found when the second search fails. The caller still gets only
// the error, with its message unchanged, and no partial result.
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
  ScriptedMailbox box2;
  box2.cycles.push_back(
      std::vector<FetchedMail>{mail("Sun, 20 Dec 2026 12:00:00 +0000", "a.example", "A")});
  box2.fetchFailure = Error("imap fetch: connection lost");
  Result<ValidationCodes> fetched = PollForCodes(box2, settings({"a.example"}, &sleeps));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), "imap fetch: connection lost");
}

// A fake clock that the fake sleep moves on.
struct FakeTime {
  steady_clock::time_point now{};
  std::vector<milliseconds> sleeps;
  // Replaces the sleep that settings() put in, so the counter given there stays untouched. The
  // lambdas hold this object's address: it must outlive the poll and must not be copied or moved
  // in between.
  void install(PollSettings& s) {
    // A snapshot, not a link: moving the clock after install counts as time already spent.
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
  // More empty cycles than the poll needs, so that the timeout ends it and not the end of the
  // script.
  for (int i = 0; i < 10; ++i) box.cycles.push_back(std::vector<FetchedMail>{});
  int unused = 0;
  PollSettings s = settings({"c.example", "b.example", "a.example"}, &unused);
  s.mailTimeout = 12s;
  FakeTime clock;
  // Starts away from the clock's zero, so a limit measured from zero instead of from the start
  // would show.
  clock.now += 1h;
  clock.install(s);
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, s);
  ASSERT_FALSE(codes.ok());
  // The missing domains come in the order of the settings, not sorted, and b.example is left out
  // because its code was found.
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
  // 11.5 of the 12 seconds are gone before the first search. The only pause is cut to the
  // remaining 500 ms, and a second search follows it.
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
  // The result is keyed by the domain as the settings spell it, trailing dot included.
  EXPECT_EQ(slowCodes->at("a.example.").Code, "A");
  // One pause after each empty cycle and none after the one that brings the code.
  EXPECT_EQ(clock3.sleeps.size(), 1000u);
}

// Pads a mail with trailing blanks up to the given size. A size below the text's own length has no
// effect, so the record is never cut off.
FetchedMail sized(std::string_view domain, std::string_view code, size_t bytes) {
  FetchedMail m = mail("Sun, 20 Dec 2026 12:00:00 +0000", domain, code);
  m.raw.resize(std::max(bytes, m.raw.size()), ' ');
  return m;
}

TEST(PollForCodes, NewestFirstInBatchesEachMailOnce) {
  ScriptedMailbox box;
  // Seven mails of 100 bytes, one of 400 over the mail bound, then two more in the next cycle.
  std::vector<FetchedMail> first;
  for (int i = 1; i <= 7; ++i) first.push_back(sized("x.example", "X", 100));
  // The insertion at index 3 gives the large mail UID 4 and shifts the later ones up to 5 through
  // 8.
  first.insert(first.begin() + 3, sized("a.example", "HUGE", 400));
  box.cycles.push_back(first);
  box.cycles.push_back(
      std::vector<FetchedMail>{sized("x.example", "X", 100), sized("a.example", "A", 100)});
  int sleeps = 0;
  PollSettings s = settings({"a.example"}, &sleeps);
  s.maxBatchMails = 3;
  s.maxBatchBytes = 250;  // two mails of 100 bytes
  s.maxMailBytes = 300;
  LogCapture log;
  Result<ValidationCodes> codes = PollForCodes(box, s);
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  EXPECT_EQ(codes->at("a.example").Code, "A");
  using V = std::vector<uint32_t>;
  // Describe goes by count, three at a time. Each described group is then split by bytes: 8 and 7
  // make 200, and adding 6 would make 300, over 250, so 6 is fetched alone. It is not joined with
  // mails of the next group.
  EXPECT_THAT(box.described, ::testing::ElementsAre(V{8, 7, 6}, V{5, 4, 3}, V{2, 1}, V{10, 9}));
  // The mail over the bound (UID 4) is described, never fetched; none is fetched twice.
  EXPECT_THAT(box.fetched, ::testing::ElementsAre(V{8, 7}, V{6}, V{5, 3}, V{2, 1}, V{10, 9}));
  // A count of one also shows that the second cycle, whose search lists UID 4 again, does not
  // report it again.
  EXPECT_EQ(CountOf(log.Text(),
                    " WARN Skipping unreadable email error=\"mail of 400 bytes, more "
                    "than the 300 bytes a mail may have\"\n"),
            1);
}

TEST(PollForCodes, EqualDatesTheMailListedFirstWinsWhateverTheBatches) {
  ScriptedMailbox box;
  const std::string noon = "Sun, 20 Dec 2026 12:00:00 +0000";
  box.cycles.push_back(
      std::vector<FetchedMail>{mail(noon, "a.example", "FIRST"), mail(noon, "a.example", "SECOND"),
                               mail("Sun, 20 Dec 2026 11:59:59 +0000", "a.example", "OLDER")});
  int sleeps = 0;
  PollSettings s = settings({"a.example"}, &sleeps);
  s.maxBatchMails = 1;  // each mail alone, the newest (UID 3) first
  Result<ValidationCodes> codes = PollForCodes(box, s);
  ASSERT_TRUE(codes.ok()) << codes.error().message();
  // The mails are read in the order OLDER, SECOND, FIRST. SECOND replaces OLDER by its later date,
  // then FIRST replaces SECOND although their dates are equal. Keeping the first code read would
  // give OLDER.
  EXPECT_EQ(codes->at("a.example").Code, "FIRST");
  // A code found early does not stop the cycle: the remaining batches may hold a mail that wins.
  EXPECT_EQ(box.fetched.size(), 3u);
}

TEST(PollForCodes, RunTotalsAreRefused) {
  int sleeps = 0;
  {
    // The bytes fetched in one run: three cycles of two mails of 100 bytes against 500.
    ScriptedMailbox box;
    for (int i = 0; i < 3; ++i) {
      box.cycles.push_back(
          std::vector<FetchedMail>{sized("x.example", "X", 100), sized("x.example", "X", 100)});
    }
    PollSettings s = settings({"a.example"}, &sleeps);
    s.maxRunBytes = 500;
    Result<ValidationCodes> codes = PollForCodes(box, s);
    ASSERT_FALSE(codes.ok());
    EXPECT_EQ(codes.error().message(),
              "the validation mails to fetch exceed 500 bytes in this run");
    // Two cycles bring 400 bytes. The third would make 600, and it is refused before its fetch is
    // sent.
    EXPECT_EQ(box.fetched.size(), 2u);
  }
  {
    ScriptedMailbox box;
    box.cycles.push_back(std::vector<FetchedMail>(4, sized("x.example", "X", 10)));
    PollSettings s = settings({"a.example"}, &sleeps);
    s.maxSearchResults = 3;
    Result<ValidationCodes> codes = PollForCodes(box, s);
    ASSERT_FALSE(codes.ok());
    EXPECT_EQ(codes.error().message(), "imap search: more than 3 mails found");
    // The search result is refused as a whole, before any mail is described.
    EXPECT_TRUE(box.described.empty());
  }
}

TEST(ResponseBounds, LiteralsAndLinesWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string failure;
  };
  // The size is judged before the form: {33} followed by stray text gives this message, while {8}
  // followed by text gives the malformed one.
  const std::string tooLarge = "the server sent a literal larger than 32 bytes";
  const std::string malformed =
      "the server sent a literal announcement other than {N} at a line's end";
  const std::string misplaced = "the server sent a literal outside an untagged data response";
  const std::string openQuote = "the server sent a quoted string that does not end on its line";
  // The limit of 32 holds for a literal and for a line separately. Several cases split an
  // announcement or a literal's end across chunks, as socket reads may, so the scan has to carry
  // its state from one Feed to the next.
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
      // The first failure is the one compared; later chunks are not fed.
      if (!failure.empty()) break;
    }
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(ResponseBounds, TotalsOfOneAnswer) {
  // In order: bytes, untagged responses and SEARCH numbers allowed in answer to one command.
  const ResponseTotals totals{200, 3, 5};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // "" stands for a command sent
    std::string failure;
  };
  const std::string untagged =
      "the server sent more than 3 untagged responses in answer to one command";
  const std::string bytes = "the server sent more than 200 bytes in answer to one command";
  // The reset case has two responses on each side of the command, four in all, so it passes only
  // if the count restarts. The last case has a line of 25 bytes announcing 190 more: 215 is over
  // 200 although only 25 have come.
  const std::vector<Case> cases = {
      {"three untagged responses", {"* 1 EXISTS\r\n* 2 EXISTS\r\n* 3 EXISTS\r\n"}, ""},
      {"a fourth", {"* 1 EXISTS\r\n* 2 EXISTS\r\n* 3 EXISTS\r\n* 4 EXISTS\r\n"}, untagged},
      {"a command starts the count again",
       {"* 1 EXISTS\r\n* 2 EXISTS\r\n", "", "* 3 EXISTS\r\n* 4 EXISTS\r\n"},
       ""},
      {"tagged and continuation lines do not count",
       {"* 1 A\r\n* 2 B\r\n* 3 C\r\n+ go\r\n4 OK done\r\n"},
       ""},
      {"five search results over two lines", {"* SEARCH 1 2 3\r\n* search 40 5\r\n"}, ""},
      {"a sixth",
       {"* SEARCH 1 2 3\r\n* SEARCH 4 5 ", "6\r\n"},
       "the server sent more than 5 SEARCH results"},
      {"numbers elsewhere are no results", {"* 1 FETCH (UID 2 3 4 5 6 7)\r\n"}, ""},
      // 25 + 150 + 3 + 22 bytes: exactly the total.
      {"bytes of lines and literals together",
       {"* 1 FETCH (BODY[] {150}\r\n", std::string(150, 'x'), ")\r\n",
        "2 OK " + std::string(15, '.') + "\r\n"},
       ""},
      {"one byte too many",
       {"* 1 FETCH (BODY[] {150}\r\n", std::string(150, 'x'), ")\r\n",
        "2 OK " + std::string(16, '.') + "\r\n"},
       bytes},
      // The parser allocates a literal whole: its size is refused before its bytes come.
      {"a literal announced past the total", {"* 1 FETCH (BODY[] {190}\r\n"}, bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single limit of 1000 is out of reach here, so a failure can come only from the totals.
    ResponseBounds bounds(1000, totals);
    std::string failure;
    for (const std::string& chunk : c.chunks) {
      if (chunk.empty()) {
        bounds.NewCommand();
        continue;
      }
      failure = bounds.Feed(chunk);
      if (!failure.empty()) break;
    }
    EXPECT_EQ(failure, c.failure);
  }
}

// Inside a quoted string the password p"w is sent with a backslash before its quote, so a search
// for the raw text alone would miss it. Both forms must be masked.
TEST(MaskPassword, RawAndQuotedForms) {
  EXPECT_EQ(MaskPassword("1 LOGIN \"u\" \"p\\\"w\"\r\n", "p\"w"), "1 LOGIN \"u\" \"<masked>\"\r\n");
  EXPECT_EQ(MaskPassword("1 LOGIN u secret\r\n", "secret"), "1 LOGIN u <masked>\r\n");
  EXPECT_EQ(MaskPassword("2 SELECT INBOX\r\n", ""), "2 SELECT INBOX\r\n");
}

}  // namespace
}  // namespace zavrin::imap
