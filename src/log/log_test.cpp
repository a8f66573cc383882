/*
 * Checks the logger from value rendering up to the bytes that reach file descriptor 2. The first
 * tests call rendering and FormatLine directly, while the later ones go through Log and WriteRaw
 * into a sink that records what it receives, or into a temporary file standing in for standard
 * error. Time zone, clock, sink, threshold and registered secrets are all process-wide, so a test
 * that replaces one of the first four puts it back before it ends. Expected time stamps hold only
 * while both the zone and the clock are pinned. The concurrency tests share one writer and one
 * checker.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zavrin::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTz {
 public:
  // Swaps the zone for the whole process, so it must not be built or destroyed while another
  // thread converts times.
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned. had_ tells an unset TZ from an empty one, which the destructor must restore
    // differently.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // LocalTime calls tzset only on its first use in the process, and localtime_r need not read TZ
    // itself. Without this call a second zone could go unnoticed.
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2025-03-01T09:15:00.250Z
const system_clock::time_point kInstant = sys_days{2025y / March / 1} + 9h + 15min + 250ms;

struct RenderCase {
  const char* name;
  Value value;
  const char* want;
};

TEST(LogValue, RendersAndQuotesLikeTheLogStream) {
  ScopedTz tz("UTC0");
  // The qualified name is needed: inside zavrin::log a plain Error finds the logging function, not
  // the error type.
  const zavrin::Error failure("unexpected status 500: body");
  // Each middle entry converts implicitly, so its C++ type picks the Value constructor under test.
  // A lone backslash does not trigger quoting, but once a space does, the backslash is doubled. A
  // hex escape in a literal runs on through every following hex digit: "a\xffz" works because z is
  // not one. The vector types are spelled out for List because a bare list of literals could fit
  // either overload.
  const RenderCase cases[] = {
      {"plain string", "example.com", "example.com"},
      {"empty string", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash alone", "C:\\dir", "C:\\dir"},
      {"backslash when quoted", "a \\ b", "\"a \\\\ b\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"newline and cr", "l1\r\nl2", "\"l1\\r\\nl2\""},
      {"bell, vt, ff, bs", "\a\v\f\b", "\"\\a\\v\\f\\b\""},
      {"escape byte", "\x1b[0m", "\"\\x1b[0m\""},
      {"delete", "a\x7f", "\"a\\x7f\""},
      {"nbsp", "a\u00a0b", "\"a\\u00a0b\""},
      {"next line", "a\u0085b", "\"a\\u0085b\""},
      {"ideographic space", "a\u3000b", "\"a\\u3000b\""},
      {"byte order mark", "\ufeffx", "\"\\ufeffx\""},
      {"tag character", "x\U000E0001", "\"x\\U000e0001\""},
      {"invalid utf-8", "a\xffz", "\"a\\xffz\""},
      {"overlong encoding", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"non-ascii printable", "Zürich €", "\"Zürich €\""},
      {"non-ascii printable alone", "Zürich€", "Zürich€"},
      {"int", 42, "42"},
      {"negative long long", -9223372036854775807LL - 1, "-9223372036854775808"},
      {"unsigned max", 18446744073709551615ULL, "18446744073709551615"},
      {"float", 1.5, "1.5"},
      {"float integral", 100.0, "100"},
      {"float zero", 0.0, "0"},
      {"float small", 0.0001, "0.0001"},
      {"float tiny", 1e-7, "1e-07"},
      {"float large", 1e21, "1e+21"},
      {"float million", 1e6, "1e+06"},
      {"float just below exponent form", 123456.5, "123456.5"},
      {"float shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"float negative exponent form", -1.25e-10, "-1.25e-10"},
      {"bool true", true, "true"},
      {"bool false", false, "false"},
      {"error", failure, "\"unexpected status 500: body\""},
      {"error single word", zavrin::Error("eof"), "eof"},
      {"nil error", Value::Nil(), "<nil>"},
      {"time utc", kInstant, "2025-03-01T09:15:00.250Z"},
      {"time truncated to ms", kInstant + 999us, "2025-03-01T09:15:00.250Z"},
      {"time before epoch", sys_days{1969y / December / 31} + 23h + 59min + 59s + 1ms,
       "1969-12-31T23:59:59.001Z"},
      {"duration zero", 0ns, "0s"},
      {"duration ns", 1ns, "1ns"},
      {"duration us", 1500ns, "1.5\u00b5s"},
      {"duration ms", 300ms, "300ms"},
      {"duration s", 1500ms, "1.5s"},
      {"duration min", 5min, "5m0s"},
      {"duration h", 90min, "1h30m0s"},
      {"duration h with fraction", 1h + 500ms, "1h0m0.5s"},
      {"duration negative", -1500ms, "-1.5s"},
      {"duration seconds type", seconds(61), "1m1s"},
      {"record", Value::Record({{"ID", 42}, {"OrganizationName", "Example"}}),
       "\"{ID:42 OrganizationName:Example}\""},
      {"record without space", Value::Record({{"ID", 42}}), "{ID:42}"},
      {"record quoted whole", Value::Record({{"Name", "Example Ltd"}, {"Err", Value::Nil()}}),
       "\"{Name:Example Ltd Err:<nil>}\""},
      {"list of records",
       Value::List(std::vector<Value>{Value::Record({{"ID", 42}, {"OrganizationName", "Example"}})}),
       "\"[{ID:42 OrganizationName:Example}]\""},
      {"list of texts", Value::List(std::vector<std::string>{"a.example", "b.example"}),
       "\"[a.example b.example]\""},
      {"empty list", Value::List(std::vector<std::string>{}), "[]"},
      {"single-element list", Value::List(std::vector<std::string>{"a"}), "[a]"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(c.value.Rendered(), c.want) << c.name;
  }
}

// Renders one instant in four zones. POSIX TZ offsets count westwards, so "<+0530>-5:30" lies east
// of UTC: 09:15 becomes 14:45+05:30. 1 March comes before the last Sunday of March, when the CET
// rule switches, so that case shows +01:00 and not +02:00.
TEST(LogValue, TimeCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-03-01T10:15:00.250+01:00"},
      {"<+0530>-5:30", "2025-03-01T14:45:00.250+05:30"},
      {"<-03>3", "2025-03-01T06:15:00.250-03:00"},
      {"UTC0", "2025-03-01T09:15:00.250Z"},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so each zone is undone before the next is set.
    ScopedTz tz(c.tz);
    EXPECT_EQ(Value(kInstant).Rendered(), c.want) << c.tz;
  }
}

// The time is passed in, so neither clock nor sink is involved. 09:15:00.250 UTC becomes 10:15:00,
// as the stamp drops the fraction. Keys follow the same quoting rule as values, hence "a key" and
// the empty key in quotes, whereas the message keeps its own quotes unescaped.
TEST(LogLine, FormatsDateLevelMessageAndAttributes) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatLine(kInstant, Level::kInfo, "Using config file:",
                       {{"config", "/etc/zavrin/cert-generator.yaml"}}),
            "2025/03/01 10:15:00 INFO Using config file: config=/etc/zavrin/cert-generator.yaml\n");
  EXPECT_EQ(FormatLine(kInstant, Level::kError, "Failed to get certificate",
                       {{"error", zavrin::Error("zip is empty")}, {"a key", 3}, {"", true}}),
            "2025/03/01 10:15:00 ERROR Failed to get certificate error=\"zip is empty\" "
            "\"a key\"=3 \"\"=true\n");
  EXPECT_EQ(FormatLine(kInstant, Level::kWarn, "message \"as it stands\"", {}),
            "2025/03/01 10:15:00 WARN message \"as it stands\"\n");
}

// Captures each sink call as one element of writes_, so tests can check how output is divided into
// calls as well as its text. GoogleTest builds a new fixture for every test, so writes_ starts
// empty.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTesting([this](std::string_view s) { writes_.emplace_back(s); });
    SetClockForTesting([] { return kInstant; });
  }
  // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
  // destroyed; a later log line would otherwise write into a dead vector.
  void TearDown() override {
    SetSinkForTesting({});
    SetClockForTesting({});
  }
  std::vector<std::string> writes_;  // guarded by the log lock: the sink runs under it
};

// Both Log overloads carry their own threshold check, so a debug event is sent through each. The
// trace shows that WriteRaw adds no stamp or level and turns CR LF into a line feed.
TEST_F(LogSinkTest, DebugIsDroppedAndOtherLevelsAreWritten) {
  ScopedTz tz("UTC0");
  Debug("hidden", {{"k", 1}});
  Log(Level::kDebug, "hidden too", std::vector<Attr>{{"k", 1}});
  Info("shown", {{"k", 1}});
  Warn("careful");
  Error("broken", {{"error", zavrin::Error("boom")}});
  WriteRaw("> GET / HTTP/1.1\r\n");
  EXPECT_THAT(writes_, ::testing::ElementsAre("2025/03/01 09:15:00 INFO shown k=1\n",
                                              "2025/03/01 09:15:00 WARN careful\n",
                                              "2025/03/01 09:15:00 ERROR broken error=boom\n",
                                              "> GET / HTTP/1.1\n"));
}

TEST_F(LogSinkTest, QuietKeepsWarningsErrorsAndTraces) {
  ScopedTz tz("UTC0");
  SetQuiet(true);
  Info("hidden", {{"k", 1}});
  Log(Level::kInfo, "hidden too", std::vector<Attr>{{"k", 1}});
  Warn("careful");
  Error("broken");
  WriteRaw("> GET / HTTP/1.1\n");
  // TearDown does not reset the threshold, so this must stay: otherwise later tests that count
  // INFO lines would find none. The line logged next shows that the level came back.
  SetQuiet(false);
  Info("shown again");
  EXPECT_THAT(writes_, ::testing::ElementsAre("2025/03/01 09:15:00 WARN careful\n",
                                              "2025/03/01 09:15:00 ERROR broken\n",
                                              "> GET / HTTP/1.1\n",
                                              "2025/03/01 09:15:00 INFO shown again\n"));
}

// The checker's pattern accepts a single digit for the thread number, so more than 10 threads
// would need a wider pattern.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;

// Mixes log lines with raw traces, which share one lock. With 400 rounds and a trace at every
// 50th, each thread writes 8 traces, so a run gives 3200 log lines and 64 traces. The caller must
// have pinned the clock and zone beforehand.
void logFromManyThreads() {
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; payload can be shared by reference because every
    // thread is joined before it goes out of scope.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        if (i % 50 == 0) WriteRaw("raw " + payload + "\n");
        Info("tick", {{"thread", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// Splits the text at line feeds and requires each piece to be a complete trace or a complete log
// line. An ASSERT failure returns from this helper only, not from the calling test.
void expectWholeLines(const std::string& all) {
  const std::string payload(300, 'x');
  int lines = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(pos, end - pos);
    if (line.rfind("raw ", 0) == 0) {
      EXPECT_EQ(line, "raw " + payload);
    } else {
      EXPECT_THAT(line, ::testing::MatchesRegex(
                            "2025/03/01 09:15:00 INFO tick thread=[0-9] i=[0-9]+ payload=x+"));
      // The pattern accepts a payload of any length, so a shortened one is caught here: what
      // follows the 8 characters of "payload=" must be 300 long.
      EXPECT_EQ(line.size() - line.find("payload=") - 8, payload.size());
      ++lines;
    }
    pos = end + 1;
  }
  // Log lines must total 8 * 400 = 3200, so a lost or duplicated one shows. Traces are checked for
  // content but not counted.
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

TEST_F(LogSinkTest, LinesFromManyThreadsStayWhole) {
  ScopedTz tz("UTC0");
  logFromManyThreads();
  std::string all;
  // Reading writes_ without the lock is sound here because all writing threads have been joined.
  for (const std::string& w : writes_) {
    ASSERT_FALSE(w.empty());
    ASSERT_EQ(w.back(), '\n');
    ASSERT_EQ(w.find('\n'), w.size() - 1) << "one write carries exactly one line";
    all += w;
  }
  expectWholeLines(all);
}

// Uses no fixture, since the fixture's sink would bypass the default path to file descriptor 2
// that is tested here.
TEST(LogStderr, LinesFromManyThreadsStayWholeOnFileDescriptor2) {
  ScopedTz tz("UTC0");
  SetClockForTesting([] { return kInstant; });
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/zavrin_log_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
  logFromManyThreads();
  // Standard error is put back before anything is checked, so later output does not land in the
  // temporary file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  SetClockForTesting({});

  std::string all;
  // The duplicated descriptor shares its file offset with fd, so after the writes the offset
  // stands at the end and must be rewound before reading.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  expectWholeLines(all);
}

// The log header offers no call to remove a secret, so these stay registered for later tests in
// the same process; new expected texts there should not contain them.
TEST(LogRedaction, RegisteredSecretsNeverReachTheSink) {
  std::string seen;
  SetSinkForTesting([&](std::string_view s) { seen += s; });
  RegisterSecret("hunter2-long-password");
  RegisterSecret("pa\"ss word-9");  // echoed escaped inside JSON, or percent-encoded
  RegisterSecret("short");          // too short to search free text for
  Error("failed", {{"error", "server echoed hunter2-long-password back"}});
  // In a raw literal the backslash is part of the text, so this carries the secret once in
  // JSON-escaped form and once percent-encoded, with %22 for the quote and %20 for the space.
  Error("failed", {{"error", R"(body {"p":"pa\"ss word-9"} or p=pa%22ss%20word-9)"}});
  Info("a short word stays", {{"note", "short"}});
  WriteRaw("X-Echo: a=hunter2-long-password\n");
  SetSinkForTesting({});
  EXPECT_EQ(seen.find("hunter2-long-password"), std::string::npos) << seen;
  // Searches only for the part after the double quote, so a leak is found however many backslashes
  // precede that quote.
  EXPECT_EQ(seen.find("ss word-9"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ss%20word-9"), std::string::npos) << seen;
  // The searches above would also pass on an empty log; this one and the next prove that the lines
  // arrived, one masked and one with the 5-byte word left alone.
  EXPECT_NE(seen.find("X-Echo: a=<masked>\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("note=short"), std::string::npos) << seen;
}

// Values at the places that hold secrets are masked whatever they are, short ones included;
// the same words and numbers elsewhere are not.
TEST(LogRedaction, SecretPlaces) {
  // A masked JSON string keeps its quotes, while the bare number 42 becomes a bare mask. An
  // escaped quote does not end a value, and a header is masked to the end of its line, which is
  // why the closing pre tag disappears. An @ after the first slash of a URL's path marks no user
  // part.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"email":"a@b","password":"pw","token":"123456"})",
       R"({"email":"a@b","password":"<masked>","token":"<masked>"})"},
      {R"({"id":"123456","note":"pw"})", R"({"id":"123456","note":"pw"})"},
      {R"({"RevocationCODE" : "rc1", "revocationcode":42, "revocationCode":null})",
       R"({"RevocationCODE" : "<masked>", "revocationcode":<masked>, "revocationCode":null})"},
      {R"(not json {"revocationCode":"rc\"2", broken)", R"(not json {"revocationCode":"<masked>", broken)"},
      {R"("{\"password\":\"pw\",\"x\":1}")", R"("{\"password\":\"<masked>\",\"x\":1}")"},
      {"email=a%40b&password=pw&token=123456&x=1", "email=a%40b&password=<masked>&token=<masked>&x=1"},
      {"GET /x?Token=abc HTTP/1.1", "GET /x?Token=<masked> HTTP/1.1"},
      {"Authorization: eyJ.x.y\r\nCookie: a=1; b=2\nX-Api-Key:k\nHost: h\n",
       "Authorization: <masked>\r\nCookie: <masked>\nX-Api-Key:<masked>\nHost: h\n"},
      {"<pre>set-cookie: sid=1; Path=/</pre>", "<pre>set-cookie: <masked>"},
      {R"({"Cookie":"sid=1","RequestVerificationToken":"t"})",
       R"({"Cookie":"<masked>","RequestVerificationToken":"<masked>"})"},
      {"https://user:pw@ca.example/api and http://u@h:1/", "https://<masked>@ca.example/api and http://<masked>@h:1/"},
      {"https://ca.example/a@b mail a@b.example", "https://ca.example/a@b mail a@b.example"},
      {"invalid token: bad segment; tokenExpiry=1 code=123456 exp=2100",
       "invalid token: bad segment; tokenExpiry=1 code=123456 exp=2100"},
      {"Got validation code domain=a.example code=abc123", "Got validation code domain=a.example code=abc123"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(LogRaw, ControlCharactersAreEscapedLineFeedsKept) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\nb\r\nc\n", "a\nb\nc\n"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\a\\x1b[2J"},
      {"cr\rover\ttab", "cr\\rover\\ttab"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
      {"caf\xc3\xa9 \xe2\x80\xae rtl \xc2\x85 \xff", "caf\xc3\xa9 \\u202e rtl \\u0085 \\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;

  std::string seen;
  SetSinkForTesting([&](std::string_view s) { seen += s; });
  // Repeats the check through WriteRaw, to show that the escaping is applied before the text
  // reaches the sink.
  WriteRaw("X-Evil: \x1b[31mred\r\n");
  SetSinkForTesting({});
  EXPECT_EQ(seen, "X-Evil: \\x1b[31mred\n");
}

}  // namespace
}  // namespace zavrin::log
