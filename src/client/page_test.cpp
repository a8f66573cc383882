#include <gtest/gtest.h>

#include <libxml/xmlmemory.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/session.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zavrin::client {
namespace {

std::string repeated(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kTokenInput = R"(<input name="__RequestVerificationToken" value="deep">)";

TEST(TokenPage, FirstNonEmptyTokenInDocumentOrder) {
  struct Case {
    const char* name;
    std::string html;
    const char* want;
  } cases[] = {
      {"first empty, second set",
       R"(<form><input name="__RequestVerificationToken" value=""><input name="__RequestVerificationToken" value="second"></form>)",
       "second"},
      {"no input", "<html><body><p>nothing</p></body></html>", ""},
      {"empty page", "   \n", ""},
      {"nested deep before later sibling",
       R"(<div><div><span><input name="__RequestVerificationToken" value="deep"></span></div></div><input name="__RequestVerificationToken" value="later">)",
       "deep"},
      {"parent before child in document order",
       R"(<div><p><input name="other" value="x"><input name="__RequestVerificationToken" value="a"></p></div><input name="__RequestVerificationToken" value="b">)",
       "a"},
      {"missing value attribute skipped",
       R"(<input name="__RequestVerificationToken"><input type="hidden" value="v2" name="__RequestVerificationToken">)",
       "v2"},
      {"value without text skipped",
       R"(<input name="__RequestVerificationToken" value><input name="__RequestVerificationToken" value="v3">)",
       "v3"},
      {"first of repeated attributes counts",
       R"(<input name="__RequestVerificationToken" value="one" value="two">)", "one"},
      {"name is case-sensitive",
       R"(<input name="__requestverificationtoken" value="no"><INPUT NAME="__RequestVerificationToken" VALUE="yes">)",
       "yes"},
      {"other element with that name", R"(<meta name="__RequestVerificationToken" value="no">)", ""},
      {"entities decoded", R"(<input name="__RequestVerificationToken" value="a&amp;b">)", "a&b"},
      {"unquoted value", "<input name=__RequestVerificationToken value=tok-1_2>", "tok-1_2"},
      {"lenient on broken markup", R"(<p><input name="__RequestVerificationToken" value="ok" <div>)", "ok"},
      {"inside a comment is no element",
       R"(<!-- <input name="__RequestVerificationToken" value="no"> --><input name="__RequestVerificationToken" value="yes">)",
       "yes"},
      {"inside a script is text",
       R"(<script>document.write('<input name="__RequestVerificationToken" value="no">')</script><input name="__RequestVerificationToken" value="yes">)",
       "yes"},
      {"a declared charset does not change the reading",
       R"(<meta charset="iso-8859-1"><input name="__RequestVerificationToken" value="caf)"
       "\xC3\xA9\">",
       "caf\xC3\xA9"},
      {"a NUL byte before the form", std::string("<p>a\0b</p>", 10) + kTokenInput, "deep"},
  };
  for (const auto& c : cases) {
    auto got = findVerificationToken(c.html);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Nesting up to the limit is parsed as usual, wherever the token stands; one level more is
// refused for the whole page, even when its token came before the deep part.
TEST(TokenPage, NestingUpToTheLimit) {
  // <html><body> and the document itself take three levels.
  EXPECT_EQ(findVerificationToken(repeated("<div>", 990) + kTokenInput).value(), "deep");
  PageLimits limits;
  limits.maxDepth = 100;
  EXPECT_EQ(findVerificationToken(repeated("<span>", 96) + kTokenInput, limits).value(), "deep");
  auto deep = findVerificationToken(kTokenInput + repeated("<span>", 100), limits);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "token page nests deeper than 100 elements");
  // Closed elements no longer count.
  EXPECT_EQ(findVerificationToken(repeated("<div><span></span></div>", 5000) + kTokenInput, limits)
                .value(),
            "deep");
}

// One start tag of `n` distinct attribute names: "a0", "a1", ...
std::string distinctAttributes(size_t n) {
  std::string tag = "<div";
  for (size_t i = 0; i < n; ++i) tag += " a" + std::to_string(i);
  return tag + ">";
}

// Hostile pages within the size cap: each either gives its token or fails fast with a clear
// error, and none takes the process down.
TEST(TokenPage, HostilePages) {
  std::string reopened;  // 3,000 formatting elements left open, then 3,000 paragraphs
  for (int i = 0; i < 3000; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened = "<div>" + reopened + "</div>" + repeated("<p>x</p>", 3000);
  // 990 open elements, then stray end tags up to the size cap: each one is looked for among
  // all the open elements, which keeps the parser busy for about a second per 2 MB.
  const std::string strayEnds = repeated("<b>", 990) + repeated("</i>", 500000);

  PageLimits quick;
  quick.parseTime = std::chrono::milliseconds(50);
  PageLimits patient;  // far beyond what these pages take, so that only the named limit acts
  patient.parseTime = std::chrono::seconds(60);

  const std::string deeper = "token page nests deeper than 1000 elements";
  struct Case {
    const char* name;
    std::string page;
    PageLimits limits;
    std::string error;  // empty: the page gives `token`
    std::string token = "";
  } cases[] = {
      {"50,000 nested <div> before the token", repeated("<div>", 50000) + kTokenInput, patient,
       deeper},
      {"100,000 nested table cells", repeated("<table><tr><td>", 100000) + kTokenInput, patient,
       deeper},
      {"200,000 nested <b>", repeated("<b>", 200000) + kTokenInput, patient, deeper},
      {"formatting left open before 3,000 paragraphs", reopened, patient, deeper},
      {"a long text inside 20,000 templates with an <i> each",
       repeated("<template><i>", 20000) + repeated("x", 1000000), patient, deeper},
      {"300,000 nested elements, then a <frameset>", repeated("<span>", 300000) + "<frameset>",
       patient, deeper},
      {"one tag of 250,000 distinct attribute names", distinctAttributes(250000) + kTokenInput,
       patient, "token page needs more than 65536 bytes of memory for its names"},
      {"stray end tags under 990 open elements", strayEnds, quick,
       "token page took longer than 50ms to parse"},
      {"over the size limit", " " + repeated("x", (2 << 20) + 1) + "\n", patient,
       "token page is larger than 2097152 bytes"},
      // Pages that cost the parser little however they are cut.
      {"a token of 2 MB", R"(<input name="__RequestVerificationToken" value=")" +
                              repeated("v", 2000000) + "\">",
       patient, "", repeated("v", 2000000)},
      {"1,000,000 unclosed processing instructions before the token",
       repeated("<?", 1000000) + kTokenInput, patient, "", "deep"},
      {"600,000 unknown entities before the token", repeated("&a;", 600000) + kTokenInput,
       patient, "", "deep"},
      {"400,000 tags never closed after the token", kTokenInput + repeated("<div ", 400000),
       patient, "", "deep"},
      {"an attribute value never closed after the token",
       kTokenInput + "<div title=\"" + repeated("<b>", 600000), patient, "", "deep"},
      {"a tag repeating one attribute 1,000,000 times", "<div" + repeated(" a", 1000000) + ">" +
                                                            kTokenInput,
       patient, "", "deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findVerificationToken(c.page, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The names limit counts distinct names across the whole page, not per tag.
TEST(TokenPage, NamesAreCountedOverThePage) {
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<p data-n" + std::to_string(i) + ">";
  PageLimits few;
  few.nameBytes = 4096;
  auto got = findVerificationToken(page + kTokenInput, few);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "token page needs more than 4096 bytes of memory for its names");
  // Names used again and again take no more room.
  EXPECT_EQ(findVerificationToken(repeated("<p data-n1 class=x></p>", 50000) + kTokenInput, few)
                .value(),
            "deep");
}

// What `run` writes to file descriptor 2.
template <typename F>
std::string standardErrorOf(F run) {
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) return "<no temporary file>";
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(sink);
  std::string written;
  for (int ch; (ch = std::fgetc(sink)) != EOF;) written += static_cast<char>(ch);
  std::fclose(sink);
  return written;
}

// Standard error receives nothing from the parser, however broken the page.
TEST(TokenPage, ParserWritesNothingToStandardError) {
  const std::string broken =
      "\xFF\xFE<!DOCTYPE html SYSTEM \"http://127.0.0.1:9/x.dtd\"><html><body><p>\x80\xC3("
      "</i></b><div a a a><?x <!x &nosuch; <table><td></tr></html></html><html>" +
      kTokenInput + std::string(1, '\0') + "</nosuch>";
  Result<std::string> got = Error("not run");
  EXPECT_EQ(standardErrorOf([&] { got = findVerificationToken(broken); }), "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "deep");
}

// libxml2's allocator, failing the allocation numbered `failAt` of those counted from the
// last reset.
long allocations = 0;
long failAt = 0;
void* failingMalloc(size_t size) { return ++allocations == failAt ? nullptr : std::malloc(size); }
void* failingRealloc(void* p, size_t size) {
  return ++allocations == failAt ? nullptr : std::realloc(p, size);
}
char* failingStrdup(const char* s) { return ++allocations == failAt ? nullptr : ::strdup(s); }

// The installed libxml2 (2.9.14) leaks the parts of a parser context it had made when a later
// allocation of that context fails. That is the library's own loss under memory exhaustion, so
// the leak checker leaves out what is allocated while a scope of this type is alive.
class LibraryLeaksIgnored {
 public:
  LibraryLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LibraryLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  LibraryLeaksIgnored(const LibraryLeaksIgnored&) = delete;
  LibraryLeaksIgnored& operator=(const LibraryLeaksIgnored&) = delete;
};

// A failed allocation anywhere in setting up or running the parse fails it with a clear error
// (or, where the parser does without, still finds the token), and prints nothing. Only the
// first allocations are failed: later ones can leave the installed libxml2 (2.9.14) looping.
TEST(TokenPage, FailedAllocationsFailTheParse) {
  const std::string login = "<html><body><div class=a>text &amp; more</div><form>" + kTokenInput +
                            "</form></body></html>";
  ASSERT_EQ(findVerificationToken(login).value(), "deep");  // the library is set up
  xmlFreeFunc oldFree;
  xmlMallocFunc oldMalloc;
  xmlReallocFunc oldRealloc;
  xmlStrdupFunc oldStrdup;
  ASSERT_EQ(xmlMemGet(&oldFree, &oldMalloc, &oldRealloc, &oldStrdup), 0);
  ASSERT_EQ(xmlMemSetup(std::free, failingMalloc, failingRealloc, failingStrdup), 0);
  std::vector<std::string> results;
  const std::string written = standardErrorOf([&] {
    const LibraryLeaksIgnored ignored;
    for (failAt = 1; failAt <= 12; ++failAt) {
      allocations = 0;
      auto got = findVerificationToken(login);
      results.push_back(got.ok() ? "token " + *got : got.error().message());
    }
  });
  xmlMemSetup(oldFree, oldMalloc, oldRealloc, oldStrdup);
  EXPECT_EQ(written, "");
  for (const std::string& r : results) {
    EXPECT_TRUE(r == "token deep" || r.rfind("token page could not be parsed", 0) == 0) << r;
  }
}

// Parses run side by side on several threads: each finds its own answer, and no limit is
// tripped by the others' work.
TEST(TokenPage, ParsesOnSeveralThreadsAtOnce) {
  PageLimits fewNames;
  fewNames.nameBytes = 4096;
  PageLimits quick;
  quick.parseTime = std::chrono::milliseconds(20);
  const std::string login =
      R"(<html><body><form><input name="__RequestVerificationToken" value="login-token"></form>)"
      "</body></html>";
  std::string manyNames;
  for (int i = 0; i < 3000; ++i) manyNames += "<p data-n" + std::to_string(i) + ">";
  struct Case {
    std::string page;
    PageLimits limits;
    std::string want;  // the token, or the error
    bool ok;
  } cases[] = {
      {login, {}, "login-token", true},
      {repeated("<div>", 2000) + kTokenInput, {}, "token page nests deeper than 1000 elements",
       false},
      {manyNames, fewNames, "token page needs more than 4096 bytes of memory for its names",
       false},
      {repeated("<b>", 990) + repeated("</i>", 500000), quick,
       "token page took longer than 20ms to parse", false},
  };

  std::vector<std::thread> parsers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    parsers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const Case& c = cases[(t + round) % std::size(cases)];
        auto got = findVerificationToken(c.page, c.limits);
        const std::string text = got.ok() ? *got : got.error().message();
        if (got.ok() != c.ok || text != c.want) {
          ADD_FAILURE() << "thread " << t << " round " << round << ": " << text;
          ++failures;
        }
      }
    });
  }
  for (auto& p : parsers) p.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zavrin::client
