/*
 * Drives the command-line layer through whole runs and compares the exit outcome, both output
 * streams and the option values with what is expected. Most tests build a fresh Tree, whose
 * handlers write their names into a shared list, call its Execute with a vector of words and then
 * look at the options through FindOption. The tables hold one run per row, and a trace message
 * tells which row failed. The option rows, required marks and help texts are also tested directly,
 * without parsing. The last tests switch to the argc/argv entry point, because only there does the
 * parser have argument memory that it can blank.
 */
#include "cli/cli.h"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"

namespace zavrin::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads back everything written to `f`. The rewind is needed twice over: the position stands at
// the end of what was written, and a stream must be repositioned between writing and reading.
// Bytes are appended by count, so a NUL in the output is kept.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// A small tree shaped like the tool's: globals on the root, a command with a subcommand, a
// command with an integer option.
struct Tree {
  // The root owns the whole tree. The three pointers below only borrow commands held inside it, so
  // they stay valid as long as `root` does. The handlers capture `this`, which means a Tree has to
  // stay where it was built and must not be moved.
  std::unique_ptr<Command> root = std::make_unique<Command>("zavrin");
  Command* gen = nullptr;
  Command* smime = nullptr;
  Command* val = nullptr;
  // The handlers that ran, in order, as "pre:<command>" and "run:<command>". A run stopped by the
  // pre-run leaves only the first kind.
  std::vector<std::string> ran;
  // An optional hook for gen-cert's pre-run. The handler looks at it when it is called, so a test
  // can assign it after construction; left empty, the run simply goes on.
  std::function<std::optional<int>(Command&)> preRun;

  Tree() {
    root->AddBool("debug", 'd', false, "Enable debug mode", true);
    root->AddText("environment", 'e', "production", "Environment to use", true);
    gen = &root->AddCommand(std::make_unique<Command>("gen-cert"));
    gen->AddList("domains", '\0', "Domains");
    gen->AddText("csr", '\0', "", "CSR");
    gen->AddBool("stdin", '\0', false, "Read CSR from stdin");
    gen->AddText("transaction-type", 't', "DV", "Transaction type");
    gen->AddText("requester-email", '\0', "", "Email of requester");
    gen->AddText("validator-email", '\0', "", "Email of validator");
    // The two required marks are made in reverse alphabetical order on purpose for the tests: the
    // error message is expected to name requester-email before validator-email, which shows it
    // does not follow the order of marking.
    EXPECT_TRUE(gen->MarkRequired("validator-email").ok());
    EXPECT_TRUE(gen->MarkRequired("requester-email").ok());
    // With the same pair in both groups, exactly one of csr and stdin has to be given: both break
    // the first rule, neither breaks the second.
    EXPECT_TRUE(gen->MarkMutuallyExclusive({"csr", "stdin"}).ok());
    EXPECT_TRUE(gen->MarkOneRequired({"csr", "stdin"}).ok());
    gen->SetPreRun([this](Command& c) -> std::optional<int> {
      ran.push_back("pre:" + c.name());
      return preRun ? preRun(c) : std::nullopt;
    });
    gen->SetRun([this](Command& c) {
      ran.push_back("run:" + c.name());
      // A status other than 0 and 1, so that a test seeing 7 knows it came from this handler and
      // was passed through unchanged.
      return 7;
    });
    // smime has its own csr and no required options or groups. "gen-cert smime" therefore runs
    // without the email options, which shows that the parent's checks and local options do not
    // reach down to it.
    smime = &gen->AddCommand(std::make_unique<Command>("smime"));
    smime->AddText("csr", '\0', "", "CSR");
    smime->SetRun([this](Command& c) {
      ran.push_back("run:" + c.name());
      return 0;
    });
    val = &root->AddCommand(std::make_unique<Command>("validation"));
    val->AddInt("imap-port", '\0', 993, "IMAP server port");
    val->AddText("username", 'u', "", "Zavrin username");
    val->SetRun([this](Command& c) {
      ran.push_back("run:" + c.name());
      return 0;
    });
  }

  struct Run {
    Outcome outcome;
    std::string out, err;
  };
  // Runs `args` on this tree with both streams caught in temporary files. Options keep their
  // values and their changed mark in the tree between calls, and lists go on growing, so a test
  // that needs untouched options builds another Tree.
  Run Execute(std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The namespace has to be spelled out, since the member function of the same name hides the
    // free one inside this struct.
    Outcome o = cli::Execute(*root, args, out, err);
    // Both files are read before they are closed, because a temporary file is gone once it is
    // closed.
    Run r{o, readAll(out), readAll(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
  }
  // The name must exist on `c` or be inherited by it, as the pointer is not checked. Asking a
  // subcommand for "debug" gives the root's own option object, so a value given before the command
  // word is seen here as well.
  const Option& opt(Command* c, const char* name) { return *c->FindOption(name); }
};

// The words that satisfy every check of gen-cert. They include --stdin, so a case that adds --csr
// runs into the exclusive group.
const std::vector<std::string> kValid = {"--requester-email", "r@x", "--validator-email=v@x", "--stdin"};

// Puts the valid words after those of the case. A case must therefore not end in an option still
// waiting for its value: with {"gen-cert", "-t"}, the -t would take "--requester-email" and leave
// "r@x" as a positional word.
std::vector<std::string> withValid(std::vector<std::string> args) {
  args.insert(args.end(), kValid.begin(), kValid.end());
  return args;
}

TEST(Parse, PosixForms) {
  Tree t;
  // One line mixes the forms: -d stands before the command word, -e after it although it belongs
  // to the root, and "foo" sits between options without ending them. The "--" itself is dropped,
  // and what follows it is positional even though it looks like an option.
  auto r = t.Execute({"-d", "gen-cert", "-tOV", "--domains", "a,b", "foo", "--domains=c", "-e", "staging",
                      "--requester-email", "r@x", "--validator-email=v@x", "--stdin", "--", "--not-an-option"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan);
  EXPECT_EQ(r.outcome.status, 7);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(t.ran, ElementsAre("pre:gen-cert", "run:gen-cert"));
  EXPECT_TRUE(t.opt(t.gen, "debug").BoolValue());
  EXPECT_EQ(t.opt(t.gen, "environment").TextValue(), "staging");
  EXPECT_EQ(t.opt(t.gen, "transaction-type").TextValue(), "OV");
  // The items of both uses are joined: "a,b" gives a and b, then "c" is added at the end.
  EXPECT_THAT(t.opt(t.gen, "domains").ListValue(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(t.gen->args(), ElementsAre("foo", "--not-an-option"));
}

// A value is taken as given in every form: "--name=value", "--name value", "-xvalue", "-x value"
// and "-x=value". The next word is the value whatever it starts with; the text after "=" is the
// value even when empty, and then the next word is not taken.
TEST(Parse, ValueForms) {
  const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nMIIBzz==\n-----END CERTIFICATE REQUEST-----\n";
  struct Case {
    std::vector<std::string> args;
    const char* option;
    std::string want;
  };
  // In a word of short options, letters are read from the left until one takes a value: in "-dtOV"
  // the boolean d is set, then t takes the rest, "OV". When nothing is left, as in "-dt", t takes
  // the next word. Only the first "=" separates, so "-t=a=b" gives "a=b" and "--csr==" gives "=".
  // A backslash followed by n stays two characters.
  std::vector<Case> cases = {
      {{"--csr", pem}, "csr", pem},
      {{"--csr=" + pem}, "csr", pem},
      {{"--csr", "-----BEGIN CERTIFICATE REQUEST-----\\nMII"}, "csr", "-----BEGIN CERTIFICATE REQUEST-----\\nMII"},
      {{"--csr", "a b=c"}, "csr", "a b=c"},
      {{"--csr=a b=c"}, "csr", "a b=c"},
      {{"--csr", "--"}, "csr", "--"},
      {{"--csr", "-"}, "csr", "-"},
      {{"--csr", "--requester-email=x"}, "csr", "--requester-email=x"},
      {{"--csr", "-d=1"}, "csr", "-d=1"},
      {{"--csr", ""}, "csr", ""},
      {{"--csr=="}, "csr", "="},
      {{"-t", "-x"}, "transaction-type", "-x"},
      {{"-t-x"}, "transaction-type", "-x"},
      {{"-t", "--"}, "transaction-type", "--"},
      {{"-t", "a b\nc"}, "transaction-type", "a b\nc"},
      {{"-ta b\nc"}, "transaction-type", "a b\nc"},
      {{"-t=a=b"}, "transaction-type", "a=b"},
      {{"-t="}, "transaction-type", "="},  // "-x=" is "-x" with the rest of the word, "="
      {{"-t", "-e=x"}, "transaction-type", "-e=x"},
      {{"-dtOV"}, "transaction-type", "OV"},
      {{"-dt", "OV"}, "transaction-type", "OV"},
      {{"-dt-x"}, "transaction-type", "-x"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Execute(withValid([&] {
      std::vector<std::string> args = {"gen-cert"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }()));
    SCOPED_TRACE(c.args[0]);
    if (std::string(c.option) == "csr") {
      // --csr and --stdin are exclusive: the group check shows csr was given.
      EXPECT_THAT(r.err, HasSubstr("[csr stdin] were all set"));
    } else {
      EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
    }
    // This holds for the csr cases too, although they end in an error: the group check comes after
    // parsing, when the options are already set. The changed mark is what tells an empty value
    // that was given from the empty default.
    EXPECT_TRUE(t.opt(t.gen, c.option).changed());
    EXPECT_EQ(t.opt(t.gen, c.option).TextValue(), c.want);
    // A value that was not taken by its option would turn up here as a positional word.
    EXPECT_TRUE(t.gen->args().empty());
  }
}

// An empty value after "=" sets the option to the empty text, counts as given for the checks and
// leaves the next word alone.
TEST(Parse, EmptyValueAfterEquals) {
  Tree t;
  // What follows an empty value would reveal a parser that took the next word: --stdin would
  // vanish into validator-email and stay false, and "x" would become a domain instead of a
  // positional word.
  auto r = t.Execute({"gen-cert", "--validator-email=", "--stdin", "--requester-email=", "--domains=", "x"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
  EXPECT_TRUE(t.opt(t.gen, "stdin").BoolValue());
  EXPECT_TRUE(t.opt(t.gen, "validator-email").changed());
  EXPECT_EQ(t.opt(t.gen, "validator-email").TextValue(), "");
  EXPECT_TRUE(t.opt(t.gen, "domains").changed());
  // Empty text splits into no items at all, not into one empty item.
  EXPECT_TRUE(t.opt(t.gen, "domains").ListValue().empty());
  EXPECT_THAT(t.gen->args(), ElementsAre("x"));
}

TEST(Parse, ListValues) {
  Tree t;
  // Lists split at commas only, so "a b" stays one item, and the empty use in the middle adds
  // nothing. If the last "--" ended the options, the email options that withValid appends after it
  // would be missing and the run would fail.
  auto r = t.Execute(withValid({"gen-cert", "--domains", "-x,a b", "--domains=", "--domains", "--"}));
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
  EXPECT_THAT(t.opt(t.gen, "domains").ListValue(), ElementsAre("-x", "a b", "--"));
}

// Booleans take no next word; "=" gives them any of the usual forms.
TEST(Parse, BoolForms) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> positional;
  };
  // In the last row "false" is a separate word, so the option becomes true and the word ends up
  // positional; turning a boolean off takes the "=" form.
  std::vector<Case> cases = {
      {{"--debug"}, true, {}},           {{"--debug=true"}, true, {}}, {{"--debug=1"}, true, {}},
      {{"--debug=T"}, true, {}},         {{"--debug=false"}, false, {}}, {{"--debug=0"}, false, {}},
      {{"--debug=F"}, false, {}},        {{"-d=false"}, false, {}},    {{"-d"}, true, {}},
      {{"--debug", "false"}, true, {"false"}},
  };
  for (const Case& c : cases) {
    Tree t;
    std::vector<std::string> args = {"validation"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = t.Execute(args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
    // False is also the default, so only the changed mark proves that "--debug=false" was taken as
    // given.
    EXPECT_TRUE(t.opt(t.val, "debug").changed());
    EXPECT_EQ(t.opt(t.val, "debug").BoolValue(), c.want);
    EXPECT_EQ(t.val->args(), c.positional);
  }
}

// A "--" that is an option's value does not end the options nor the search for the command.
TEST(Parse, DashesAsValue) {
  Tree t;
  // Three "--" with different roles: the first is the value of -e, the second that of --csr, and
  // only the third ends the options, which makes the final -d a positional word.
  auto r = t.Execute({"-e", "--", "gen-cert", "smime", "--csr", "--", "--", "-d"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
  EXPECT_EQ(t.ran.back(), "run:smime");
  EXPECT_EQ(t.opt(t.smime, "environment").TextValue(), "--");
  EXPECT_EQ(t.opt(t.smime, "csr").TextValue(), "--");
  EXPECT_FALSE(t.opt(t.smime, "debug").changed());
  EXPECT_THAT(t.smime->args(), ElementsAre("-d"));
}

TEST(Parse, BoolValuesAndIntegers) {
  Tree t;
  auto r = t.Execute({"validation", "--debug=false", "--imap-port", "0993", "-ualice"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
  EXPECT_FALSE(t.opt(t.val, "debug").BoolValue());
  EXPECT_TRUE(t.opt(t.val, "debug").changed());
  EXPECT_EQ(t.opt(t.val, "imap-port").IntValue(), 993);
  EXPECT_EQ(t.opt(t.val, "username").TextValue(), "alice");
}

// Integers are read in decimal alone: a leading zero pads, it never means octal, and no
// other base, sign or space is taken.
TEST(Parse, IntegersAreDecimal) {
  struct Case {
    std::string text;
    std::optional<long long> want;  // nullopt: refused with `reason`
    std::string reason;
  };
  // 2147483647 is the largest int, and one more is already out of range. The text of twenty nines
  // does not fit a long long either, yet it is reported as out of range too, because its digits
  // are valid. A leading minus is read, a leading plus is refused.
  const std::vector<Case> cases = {
      {"993", 993, ""},
      {"0993", 993, ""},
      {"0", 0, ""},
      {"-5", -5, ""},
      {"2147483647", 2147483647, ""},
      {"0x3e1", std::nullopt, "not a decimal integer"},
      {"1e3", std::nullopt, "not a decimal integer"},
      {"+993", std::nullopt, "not a decimal integer"},
      {" 993", std::nullopt, "not a decimal integer"},
      {"993 ", std::nullopt, "not a decimal integer"},
      {"-", std::nullopt, "not a decimal integer"},
      {"2147483648", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "empty text is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t;
    auto r = t.Execute({"validation", "--imap-port=" + c.text});
    if (c.want) {
      EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
      EXPECT_EQ(t.opt(t.val, "imap-port").IntValue(), *c.want);
    } else {
      EXPECT_EQ(r.outcome.kind, Outcome::Kind::kFrameworkError);
      // The text is put into the expected message as it is, which works because none of the
      // refused texts holds a character that the message would escape.
      EXPECT_THAT(r.err, StartsWith("Error: invalid argument \"" + c.text + "\"" +
                                    " for \"--imap-port\" flag: " + c.reason + "\n"));
    }
  }
}

// One row declares the option with everything about it; the record's fields and a record read
// from options come from the same rows.
struct RowRecord {
  std::string name;
  bool flag = false;
  std::vector<std::string> items;
  int port = 0;
};
// The rows cover each kind of member and both ways to be left out: "items" has no key, so it gets
// no configuration field but is still filled from the options, while "extra" has a key but no
// member, so neither path touches the record for it.
constexpr OptionRow<RowRecord> kRows[] = {
    {"name", 'n', OptionType::kText, "anon", "A name", "the_name", &RowRecord::name, kRequired | kSecret},
    {"flag", '\0', OptionType::kBool, "", "A flag", "flag", &RowRecord::flag},
    {"items", '\0', OptionType::kList, "", "Items", "", &RowRecord::items, kFiles},
    {"port", '\0', OptionType::kInt, "993", "A port", "port", &RowRecord::port, kCommandLineOnly, "993 995"},
    {"extra", '\0', OptionType::kText, "", "No member", "extra"},
};

TEST(OptionRows, DeclareFieldsAndFill) {
  Command c("cmd");
  // The record type has to be written out, since the compiler cannot deduce it through the
  // conversion from an array to a span.
  ASSERT_TRUE(AddOptions<RowRecord>(c, kRows).ok());
  const Option* name = c.FindOption("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->shorthand(), 'n');
  EXPECT_EQ(name->TextValue(), "anon");
  EXPECT_EQ(name->configKey(), "the_name");
  EXPECT_TRUE(name->secret());
  EXPECT_THAT(c.required(), ElementsAre("name"));
  EXPECT_TRUE(c.FindOption("items")->completesFiles());
  EXPECT_THAT(c.FindOption("port")->completionValues(), ElementsAre("993", "995"));
  EXPECT_TRUE(c.FindOption("port")->commandLineOnly());
  EXPECT_EQ(c.FindOption("port")->IntValue(), 993);
  EXPECT_FALSE(c.FindOption("flag")->BoolValue());

  RowRecord record;
  // The fields hold pointers into `record`, so it must stay in place and outlive them.
  std::vector<config::Field> fields = RecordFields<RowRecord>(kRows, record);
  ASSERT_EQ(fields.size(), 3u);  // keyed rows with a member: name, flag, port
  EXPECT_EQ(fields[0].key, "the_name");
  EXPECT_EQ(std::get<std::string*>(fields[0].target), &record.name);
  // "items" is skipped, so port moves up from the fourth row to index 2.
  EXPECT_EQ(std::get<int*>(fields[2].target), &record.port);

  ASSERT_TRUE(c.FindOption("items")->Set("a,b").ok());
  ASSERT_TRUE(c.FindOption("flag")->Set("true").ok());
  // Values are copied whether or not the option was given: name and port were never set, yet
  // "anon" and 993 replace the record's own empty text and 0.
  FillFromOptions<RowRecord>(c, kRows, record);
  EXPECT_EQ(record.name, "anon");
  EXPECT_TRUE(record.flag);
  EXPECT_THAT(record.items, ElementsAre("a", "b"));
  EXPECT_EQ(record.port, 993);
}

// A word after a command that names none of its subcommands is a positional word; the command
// path ends at the first such word.
TEST(Parse, CommandPath) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  };
  // "gen-cert validation" stays with gen-cert because validation is a child of the root, not of
  // gen-cert. The smime row needs no valid words, as that command has no checks.
  std::vector<Case> cases = {
      {{"gen-cert", "smime"}, "run:smime"},
      {withValid({"gen-cert", "foo", "smime"}), "run:gen-cert"},
      {withValid({"gen-cert", "-t", "smime"}), "run:gen-cert"},     // smime is the value of -t
      {{"-e", "gen-cert", "validation"}, "run:validation"},        // gen-cert is the value of -e
      {withValid({"gen-cert", "validation"}), "run:gen-cert"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Execute(c.args);
    SCOPED_TRACE(r.err);
    // This has to stop the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(t.ran.empty());
    EXPECT_EQ(t.ran.back(), c.ran);
  }
}

TEST(Errors, FrameworkMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the first line(s) on the error stream
  };
  // The command is chosen before its options are parsed, so --stdin is unknown to smime even when
  // it stands before that word. In "-du" the message names only the part not yet read, "-u".
  // 4294968289 is 2^32 + 993, which would become a plausible 993 if it were cut to 32 bits;
  // -2147483649 is one below the smallest int.
  std::vector<Case> cases = {
      {{"gen-cert", "--foo"}, "Error: unknown flag: --foo\n"},
      {{"gen-cert", "--foo=bar", "x"}, "Error: unknown flag: --foo\n"},
      {{"gen-cert", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"gen-cert", "smime", "--stdin"}, "Error: unknown flag: --stdin\n"},  // gen-cert's options stay there
      {{"gen-cert", "--stdin", "smime"}, "Error: unknown flag: --stdin\n"},
      {{"validation", "--imap-port", "abc"}, "Error: invalid argument \"abc\" for \"--imap-port\" flag: "},
      {{"validation", "-d=maybe"}, "Error: invalid argument \"maybe\" for \"-d, --debug\" flag: "},
      {{"validation", "--username"}, "Error: flag needs an argument: --username\n"},
      {{"validation", "-u"}, "Error: flag needs an argument: 'u' in -u\n"},
      {{"validation", "-du"}, "Error: flag needs an argument: 'u' in -u\n"},
      {{"validation", "-dx"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"validation", "---debug"}, "Error: bad flag syntax: ---debug\n"},
      {{"validation", "--=x"}, "Error: bad flag syntax: --=x\n"},
      {{"validation", "--debug="}, "Error: invalid argument \"\" for \"-d, --debug\" flag: "},
      {{"validation", "--imap-port="}, "Error: invalid argument \"\" for \"--imap-port\" flag: "},
      {{"validation", "--imap-port", "1\n2"}, "Error: invalid argument \"1\\n2\" for \"--imap-port\" flag: "},
      // The commands hold integer options as int: a wider value is refused, never cut short.
      {{"validation", "--imap-port", "4294968289"},
       "Error: invalid argument \"4294968289\" for \"--imap-port\" flag: value out of range\n"},
      {{"validation", "--imap-port=-2147483649"},
       "Error: invalid argument \"-2147483649\" for \"--imap-port\" flag: value out of range\n"},
      {{"validation", "--imap-port", "\r993"}, "Error: invalid argument \"\\r993\" for \"--imap-port\" flag: "},
      // Quoted words are escaped as log values are: bytes that are not UTF-8 as \x, code points
      // that do not print as \u; a shorthand letter is one byte, quoted on its own.
      {{"validation", "--imap-port", "\xff"}, "Error: invalid argument \"\\xff\" for \"--imap-port\" flag: "},
      {{"validation", "--imap-port", "\xc3\xa9\xe2\x80\x8b"},
       "Error: invalid argument \"\xc3\xa9\\u200b\" for \"--imap-port\" flag: "},
      {{"gen-cert", "-\xc3\xa9"}, "Error: unknown shorthand flag: '\\xc3' in -\xc3\xa9\n"},
      {{"gen-cert", "-\x01"}, "Error: unknown shorthand flag: '\\x01' in -\x01\n"},
      {{"gen-cert", "-'"}, "Error: unknown shorthand flag: '\\'' in -'\n"},
      {{"gen-cert", "--csr"}, "Error: flag needs an argument: --csr\n"},
      {{"gen-cert", "-t"}, "Error: flag needs an argument: 't' in -t\n"},
      {{"gen-cert", "--stdin"}, "Error: required flag(s) \"requester-email\", \"validator-email\" not set\n"},
      {{"gen-cert", "--requester-email=a", "--validator-email=b"},
       "Error: at least one of the flags in the group [csr stdin] is required\n"},
      {withValid({"gen-cert", "--csr", ""}),
       "Error: if any flags in the group [csr stdin] are set none of the others can be; [csr stdin] were all set\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Execute(c.args);
    SCOPED_TRACE(c.first);
    EXPECT_EQ(r.outcome.kind, Outcome::Kind::kFrameworkError);
    // Only the start is compared, since the usage follows and some rows leave the reason after
    // "flag: " open.
    EXPECT_THAT(r.err, StartsWith(c.first));
    EXPECT_THAT(r.err, HasSubstr("\nUsage:\n"));
    EXPECT_EQ(r.out, "");
    // The list need not be empty: the required and group checks come after the pre-run, so those
    // rows do record "pre:gen-cert". What matters is that the work itself was not reached.
    EXPECT_EQ(std::find(t.ran.begin(), t.ran.end(), "run:gen-cert"), t.ran.end());
  }
}

TEST(Errors, UnknownCommand) {
  Tree t;
  // An unknown word is an error directly below the root, while below gen-cert the same "foo" would
  // be positional. The later gen-cert does not rescue the line.
  auto r = t.Execute({"-d", "foo", "gen-cert"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kFrameworkError);
  // The whole text is compared here: unlike other framework errors, this one points to --help
  // instead of printing the usage.
  EXPECT_EQ(r.err, "Error: unknown command \"foo\" for \"zavrin\"\nRun 'zavrin --help' for usage.\n");
  // One letter short of gen-cert, which is close enough for a suggestion; "foo" above gets none.
  r = t.Execute({"gen-crt"});
  EXPECT_EQ(r.err,
            "Error: unknown command \"gen-crt\" for \"zavrin\"\n\nDid you mean this?\n\tgen-cert\n\n"
            "Run 'zavrin --help' for usage.\n");
  // The word is quoted with escapes, so that it cannot end the line or the quotes early.
  r = t.Execute({"a\"b\nc"});
  EXPECT_EQ(r.err, "Error: unknown command \"a\\\"b\\nc\" for \"zavrin\"\nRun 'zavrin --help' for usage.\n");
  r = t.Execute({"\xff"});
  EXPECT_EQ(r.err, "Error: unknown command \"\\xff\" for \"zavrin\"\nRun 'zavrin --help' for usage.\n");
}

// Values set by the pre-run count for the checks, which run after it.
TEST(Dispatch, PreRunThenChecksThenRun) {
  Tree t;
  t.preRun = [](Command& c) -> std::optional<int> {
    // Setting through this view marks the options as changed, just as the command line does. The
    // empty csr therefore satisfies the group that needs one member, and stdin stays unset, so the
    // exclusive group holds too.
    CommandOptions view(c);
    EXPECT_TRUE(view.Set("requester-email", "r").ok());
    EXPECT_TRUE(view.Set("validator-email", "v").ok());
    EXPECT_TRUE(view.Set("csr", "").ok());
    return std::nullopt;
  };
  auto r = t.Execute({"gen-cert"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kRan) << r.err;
  EXPECT_THAT(t.ran, ElementsAre("pre:gen-cert", "run:gen-cert"));

  // The same line lacks every required option, but a status from the pre-run ends the run before
  // the checks, so nothing is printed as an error.
  Tree stop;
  stop.preRun = [](Command&) -> std::optional<int> { return 1; };
  r = stop.Execute({"gen-cert"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kStopped);
  EXPECT_EQ(r.outcome.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(Help, PrintedWithoutRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // The usage has one line per way to call the command: the root cannot run by itself and shows
  // only "[command]", smime has no children and shows only "[flags]", and gen-cert shows both.
  // With -h, gen-cert's missing required options do not matter.
  std::vector<Case> cases = {
      {{}, "  zavrin [command]\n"},
      {{"--help"}, "  zavrin [command]\n"},
      {{"-d"}, "  zavrin [command]\n"},
      {{"help"}, "  zavrin [command]\n"},
      {{"help", "gen-cert"}, "  zavrin gen-cert [flags]\n  zavrin gen-cert [command]\n"},
      {{"help", "gen-cert", "smime"}, "  zavrin gen-cert smime [flags]\n"},
      {{"gen-cert", "-h", "--csr=x"}, "  zavrin gen-cert [flags]\n"},
      {{"completion"}, "  zavrin completion [command]\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    auto r = t.Execute(c.args);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.outcome.kind, Outcome::Kind::kHelp);
    EXPECT_THAT(r.out, HasSubstr("Usage:\n" + c.usage));
    EXPECT_EQ(r.err, "");
    // Even the pre-run is skipped when help is printed.
    EXPECT_TRUE(t.ran.empty());
  }
}

TEST(Help, ListsOptionsAndGlobals) {
  Tree t;
  // HelpText is called without Execute, so the help and completion commands have to be added first
  // for the root's list below to contain them.
  cli::AddDefaultCommands(*t.root);
  std::string help = HelpText(*t.gen);
  EXPECT_THAT(help, HasSubstr("Available Commands:\n  smime\n"));
  // The help texts line up three blanks after the longest option of their section, here
  // "--transaction-type string". The global options form a section with its own, narrower column.
  EXPECT_THAT(help, HasSubstr("\n  -t, --transaction-type string   Transaction type (default \"DV\")\n"));
  EXPECT_THAT(help, HasSubstr("\n      --domains strings           Domains\n"));
  EXPECT_THAT(help, HasSubstr("\n  -h, --help                      help for gen-cert\n"));
  EXPECT_THAT(help, HasSubstr("Global Flags:\n  -d, --debug                Enable debug mode\n"));
  EXPECT_THAT(HelpText(*t.val), HasSubstr("--imap-port int     IMAP server port (default 993)"));
  std::string root = HelpText(*t.root);
  // Commands are listed by name, not in the order they were added, and one without a short help
  // ends right after its name.
  EXPECT_THAT(root, HasSubstr("  completion  Generate the autocompletion script for the specified shell\n"
                              "  gen-cert\n  help        Help about any command\n  validation\n"));
}

TEST(MarkRequired, UnknownOption) {
  Command c("x");
  // If marking wrongly succeeded, error() would return an error with empty text, so the comparison
  // fails cleanly instead of throwing.
  EXPECT_EQ(c.MarkRequired("nope").error().message(), "no such flag -nope");
}

TEST(Completion, ScriptsNameCommandsAndOptions) {
  Tree t;
  cli::AddDefaultCommands(*t.root);
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    auto s = CompletionScript(*t.root, shell);
    ASSERT_TRUE(s.has_value());
    EXPECT_THAT(*s, HasSubstr("gen-cert smime"));
    EXPECT_THAT(*s, HasSubstr("transaction-type"));
  }
  EXPECT_FALSE(CompletionScript(*t.root, "tcsh").has_value());
  // The default commands are already in the tree at this point, so this also runs a tree to which
  // they were added by hand. A printed script counts as help in the outcome.
  auto r = t.Execute({"completion", "bash"});
  EXPECT_EQ(r.outcome.kind, Outcome::Kind::kHelp);
}

}  // namespace
}  // namespace zavrin::cli

namespace zavrin::cli {
namespace {

// Writable argument strings laid out as the kernel hands them to main.
class ArgvMemory {
 public:
  explicit ArgvMemory(const std::vector<std::string>& args) {
    // The program name takes index 0, which the parser skips.
    words_.push_back({'z', 'a', 'v', 'r', 'i', 'n', '\0'});
    for (const std::string& a : args) {
      words_.emplace_back(a.begin(), a.end());
      words_.back().push_back('\0');
    }
    // The addresses are taken only after every word has its closing NUL, because appending that
    // byte may move the word's storage. For the same reason the words must not change length
    // afterwards, and a copy of this object would still point into the original.
    for (auto& w : words_) argv_.push_back(w.data());
    // A null pointer ends the array, as in main; argc() does not count it.
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }
  // The words after the program name at their full length, each NUL inside shown as '*'.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < words_.size(); ++i) {
      // The length comes from the vector, without the closing NUL. Read as a C string, a blanked
      // value would look empty and the number of overwritten bytes could not be checked.
      std::string w(words_[i].begin(), words_[i].end() - 1);
      for (char& c : w) c = c == '\0' ? '*' : c;
      out.push_back(w);
    }
    return out;
  }

 private:
  std::vector<std::vector<char>> words_;
  std::vector<char*> argv_;
};

// After parsing, the value of every secret option is blanked where it stood in the process's
// arguments, in every form the grammar reads, while the options keep the values; words that
// only look like secret options (another option's value, words after "--") stay.
TEST(SecretOptions, ValuesBlankedInArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::string password;  // the value the option holds
  };
  // The stars count the overwritten bytes: "s3cret-one" has ten and leaves ten. The option's name,
  // its letter and the "=" stay readable. In the username row, "--password=x" is the user name, so
  // it is neither blanked nor stored as a password.
  const std::vector<Case> cases = {
      {{"validation", "--password", "s3cret-one"}, {"validation", "--password", "**********"}, "s3cret-one"},
      {{"validation", "--password=s3cret"}, {"validation", "--password=******"}, "s3cret"},
      {{"validation", "-p", "s3cret"}, {"validation", "-p", "******"}, "s3cret"},
      {{"validation", "-ps3cret"}, {"validation", "-p******"}, "s3cret"},
      {{"validation", "-p=s3cret"}, {"validation", "-p=******"}, "s3cret"},
      {{"validation", "-dps3cret"}, {"validation", "-dp******"}, "s3cret"},
      {{"-d", "validation", "-u", "al", "--password", "a", "--password=b"},
       {"-d", "validation", "-u", "al", "--password", "*", "--password=*"}, "b"},
      {{"validation", "--password="}, {"validation", "--password="}, ""},
      {{"validation", "--username", "--password=x"}, {"validation", "--username", "--password=x"}, ""},
      {{"validation", "--", "--password=x", "-px"}, {"validation", "--", "--password=x", "-px"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Tree t;
    // The option has to be marked before parsing, as the mark decides which values are registered
    // and blanked.
    t.val->AddText("password", 'p', "", "Zavrin password").SetSecret();
    ArgvMemory memory(c.args);
    std::FILE* sink = std::tmpfile();
    // The argc/argv form is called directly, since Tree's own Execute passes copies of the words.
    // Both streams share one file because the output is not examined.
    Outcome o = cli::Execute(*t.root, memory.argc(), memory.argv(), sink, sink);
    std::fclose(sink);
    EXPECT_EQ(o.kind, Outcome::Kind::kRan);
    EXPECT_EQ(memory.Shown(), c.shown);
    // The option keeps its own copy, so blanking the arguments does not reach it. When the option
    // is given twice, both words are blanked and the later value, "b", remains.
    EXPECT_EQ(t.opt(t.val, "password").TextValue(), c.password);
  }
}

// An inherited secret given before the command word, and a secret given before a parse error,
// are blanked too; a secret's value is masked in the log from the moment it is parsed.
TEST(SecretOptions, InheritedAndBeforeAnError) {
  Tree t;
  t.root->AddText("api-key", '\0', "", "API key", true).SetSecret();
  // The unknown last word makes parsing fail after both secrets have been read, once before and
  // once after the command word.
  ArgvMemory memory({"--api-key", "key-0123456789", "gen-cert", "--api-key=other-0123456789", "--bogus"});
  std::FILE* sink = std::tmpfile();
  Outcome o = cli::Execute(*t.root, memory.argc(), memory.argv(), sink, sink);
  std::fclose(sink);
  EXPECT_EQ(o.kind, Outcome::Kind::kFrameworkError);
  EXPECT_THAT(memory.Shown(),
              ElementsAre("--api-key", "**************", "gen-cert", "--api-key=****************", "--bogus"));
  EXPECT_EQ(t.opt(t.gen, "api-key").TextValue(), "other-0123456789");
  // Both values are masked, including the first, which the second has since replaced in the
  // option: each value is registered when it is set, not only the final one.
  EXPECT_EQ(log::Redact("a key-0123456789 b other-0123456789"), "a <masked> b <masked>");
}

}  // namespace
}  // namespace zavrin::cli
