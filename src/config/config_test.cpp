/*
 * Checks how a configuration loader combines option values, environment variables, secret files, a
 * YAML file and option defaults into one typed record. Most tests build a temporary tree, fill a
 * fake environment and a fake option set, and run a load through the fixture. They then compare
 * the record's fields, the options that were back-filled and the captured log lines. The log sink
 * is shared by the whole process, so the fixture created last receives the lines. Other tests call
 * the conversions, the loader's single steps or the environment settings table directly.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"

namespace zavrin::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small option set: text, boolean and list options with defaults.
class FakeOptions : public OptionSet {
 public:
  // The kind chosen in Add decides how Set treats its text: kText replaces the value, kBool parses
  // it first and kList appends to it.
  enum Kind { kText, kBool, kList };
  struct Opt {
    Kind kind;
    Value value;
    // Becomes true only through a successful Set; Add leaves it false, so a default is never
    // mistaken for a value that somebody gave.
    bool changed = false;
    bool secret = false;
  };
  // A list starts empty whatever def says, and a boolean without a default starts as "false", so
  // Current returns a value for each added option. Adding a name again replaces the option and
  // clears its flags.
  void Add(std::string name, Kind kind, std::string def = "") {
    Value v = kind == kList ? Value{Value::List{}} : Value::Text(kind == kBool && def.empty() ? "false" : def);
    opts_[std::move(name)] = Opt{kind, v};
  }
  void AddSecret(std::string name) {
    Add(name, kText);
    opts_[name].secret = true;
  }
  std::vector<std::string> Names() const override {
    // The map is ordered, so the names come out sorted rather than in the order of the Add calls.
    std::vector<std::string> n;
    for (const auto& [name, _] : opts_) n.push_back(name);
    return n;
  }
  bool Has(std::string_view name) const override { return opts_.count(std::string(name)) > 0; }
  bool Changed(std::string_view name) const override { return Has(name) && opts_.at(std::string(name)).changed; }
  bool Secret(std::string_view name) const override { return Has(name) && opts_.at(std::string(name)).secret; }
  std::optional<Value> Current(std::string_view name) const override {
    if (!Has(name)) return std::nullopt;
    return opts_.at(std::string(name)).value;
  }
  // The name must have been added: at() throws for an unknown one. A refused boolean returns
  // before the value or the changed flag is touched, so a failed call leaves the option as it was.
  Result<void> Set(std::string_view name, std::string_view text) override {
    Opt& o = opts_.at(std::string(name));
    if (o.kind == kBool) {
      auto b = ParseBool(text);
      if (!b) return Error("invalid argument \"" + std::string(text) + "\" for \"--" + std::string(name) + "\" flag");
      o.value = Value::Text(*b ? "true" : "false");
    } else if (o.kind == kList) {
      // The text is split at commas and the pieces are added to what is there, so repeated calls
      // accumulate: "a,b" and then "c" gives three items. A text such as "[a.example b.example]"
      // has no comma and becomes one item, which then renders with a second pair of brackets.
      auto items = ToList(Value::Text(std::string(text)));
      auto& list = std::get<Value::List>(o.value.data);
      for (auto& s : *items) list.push_back(Value::Text(s));
    } else {
      o.value = Value::Text(std::string(text));
    }
    o.changed = true;
    return Ok{};
  }
  // Gives the rendered value for comparisons; like Set, it throws for a name that was not added.
  std::string Text(const std::string& name) const { return opts_.at(name).value.Render(); }

 private:
  std::map<std::string, Opt> opts_;
};

// A temporary directory tree removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zavrin-config-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Creates missing parent directories and returns the full path. The stream is a temporary that
  // closes at the end of its statement, so the content is in the file before the path is returned.
  std::string Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string Mkdir(const std::string& rel) const {
    fs::create_directories(fs::path(path_) / rel);
    return (fs::path(path_) / rel).string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The gen-cert-like command used by the loading tests.
struct Fixture {
  // The fake environment. The loader looks names up here at the time it asks, so a test can fill
  // it before or after calling MakeLoader.
  std::map<std::string, std::string> env;
  FakeOptions options;
  // These and the next two fields are the record that Load fills; they keep their initial values
  // until a load writes to them.
  std::string requesterEmail, requesterPassword, csr, transactionType;
  bool stdinFlag = false;
  std::vector<std::string> domains;
  // Each entry is one log line with its trailing line feed, which is why expected texts end in
  // "\n".
  std::vector<std::string> logs;

  Fixture() {
    // "environment" and "debug" are added here but left out of the key and field tables in Load.
    // They stand for global options, which a load reaches only through back-fill.
    options.Add("requester-email", FakeOptions::kText);
    options.AddSecret("requester-password");
    options.Add("csr", FakeOptions::kText);
    options.Add("stdin", FakeOptions::kBool);
    options.Add("domains", FakeOptions::kList);
    options.Add("transaction-type", FakeOptions::kText, "DV");
    options.Add("environment", FakeOptions::kText, "production");
    options.Add("debug", FakeOptions::kBool);
    // The sink holds a pointer to this fixture, so the object must stay where it was built for as
    // long as the sink is installed.
    log::SetSinkForTesting([this](std::string_view line) { logs.emplace_back(line); });
  }
  // The destructor body runs before the members are destroyed, so the sink is gone before logs is;
  // otherwise a later log line would write into a dead vector.
  ~Fixture() { log::SetSinkForTesting({}); }

  // The loader's lookup refers back to this fixture, so the fixture has to outlive it. The tests
  // get this by declaring the fixture first. The working directory is passed in, so the process's
  // own one need not change.
  Loader MakeLoader(const std::string& cwd = "/") {
    Loader loader(
        [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        cwd);
    // Prefix and replacer together turn a key into a variable name: "requester_email" becomes
    // ZAVRIN_REQUESTER_EMAIL, and "requester-password" and "requester_password" both become
    // ZAVRIN_REQUESTER_PASSWORD.
    loader.SetEnvPrefix("ZAVRIN");
    loader.SetEnvKeyReplacer("-.", '_');
    loader.AutomaticEnv();
    return loader;
  }

  // Runs a complete load into this fixture. An empty configFile makes the loader search dirs; a
  // non-empty one names the file to read instead.
  Result<void> Load(Loader& loader, std::vector<std::string> dirs, std::string configFile = "") {
    CommandLoad load;
    load.options = &options;
    // Pairs run from option name, with dashes, to configuration key, with underscores. The field
    // table below uses the same keys, so a key renamed in one table must be renamed in the other.
    load.flagKeys = {{"requester-email", "requester_email"}, {"requester-password", "requester_password"},
                     {"csr", "csr"},
                     {"stdin", "stdin"}, {"domains", "domains"},
                     {"transaction-type", "transaction_type"}};
    load.configFile = std::move(configFile);
    load.fields = {{"requester_email", &requesterEmail}, {"requester_password", &requesterPassword},
                   {"csr", &csr},
                   {"stdin", &stdinFlag}, {"domains", &domains},
                   {"transaction_type", &transactionType}};
    load.searchDirs = std::move(dirs);
    return LoadCommandConfig(loader, load);
  }
};

// Reduces a result to one comparable text: "ok" for success, otherwise the log message attached to
// the error, or "no detail" if the error carries no LoadFailure.
std::string failureOf(const Result<void>& r) {
  if (r.ok()) return "ok";
  const auto* f = r.error().Find<LoadFailure>();
  return f ? f->logMessage : "no detail";
}

// Runs each value through the text, boolean and list conversions. A boolean accepts fixed
// spellings rather than ignoring case: "TRUE", "True" and "true" pass while "tRuE" fails. A
// sequence converts to a list but not to text, and a mapping converts to none of the three.
TEST(Conversions, LenientForms) {
  struct Case {
    Value in;
    std::string text;  // expected ToText, or "!" for a failure
    std::string boolean;  // "true", "false" or "!"
    std::string list;     // the rendered list, or "!"
  };
  Value seq{Value::List{Value::Text("a"), Value::Text("b c")}};
  Value map{Value::Map{{"k", Value::Text("v")}}};
  std::vector<Case> cases = {
      {Value::Text("1"), "1", "true", "[1]"},
      {Value::Text("t"), "t", "true", "[t]"},
      {Value::Text("T"), "T", "true", "[T]"},
      {Value::Text("TRUE"), "TRUE", "true", "[TRUE]"},
      {Value::Text("True"), "True", "true", "[True]"},
      {Value::Text("true"), "true", "true", "[true]"},
      {Value::Text("0"), "0", "false", "[0]"},
      {Value::Text("f"), "f", "false", "[f]"},
      {Value::Text("F"), "F", "false", "[F]"},
      {Value::Text("FALSE"), "FALSE", "false", "[FALSE]"},
      {Value::Text("False"), "False", "false", "[False]"},
      {Value::Text("false"), "false", "false", "[false]"},
      {Value::Text(""), "", "false", "[]"},
      {Value::Text("yes"), "yes", "!", "[yes]"},
      {Value::Text("tRuE"), "tRuE", "!", "[tRuE]"},
      {Value::Text("a, b,,c"), "a, b,,c", "!", "[a  b  c]"},
      {seq, "!", "!", "[a b c]"},
      {map, "!", "!", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Render());
    auto t = ToText(c.in);
    EXPECT_EQ(t.ok() ? *t : "!", c.text);
    auto b = ToBool(c.in);
    EXPECT_EQ(b.ok() ? (*b ? "true" : "false") : "!", c.boolean);
    // The rendered list joins items with one space, so "a, b,,c" shows as "[a  b  c]": the first
    // double space comes from the kept blank in " b", the second from the empty item. The element
    // check after the loop tells these two apart.
    auto l = ToList(c.in);
    EXPECT_EQ(l.ok() ? Value::TextList(*l).Render() : "!", c.list);
  }
  // The pieces of a split are not trimmed.
  EXPECT_THAT(*ToList(Value::Text("a, b,,c")), ElementsAre("a", " b", "", "c"));
}

TEST(Conversions, RenderDefaultTextForm) {
  EXPECT_EQ(Value::TextList({"a", "b"}).Render(), "[a b]");
  EXPECT_EQ(Value::TextList({}).Render(), "[]");
  // The keys are given as z and then a, yet the expected text has a first: mappings render in key
  // order, which keeps the output stable.
  Value map{Value::Map{{"z", Value::Text("1")}, {"a", Value::TextList({"x"})}}};
  EXPECT_EQ(map.Render(), "map[a:[x] z:1]");
}

// Option over environment (empty = unset) over file over the bound option's default.
TEST(Precedence, OptionEnvFileDefault) {
  struct Case {
    // An absent value means the source does not mention the key at all, which the table keeps
    // apart from an empty text.
    std::optional<std::string> option, env, file;
    std::string want;
  };
  // Each row removes or empties a higher source to expose the next one. In the third row the
  // variable is set but empty, so the file's "c" wins; in the fifth nothing is left and the
  // option's empty default is the result.
  std::vector<Case> cases = {
      {"a", "b", "c", "a"},
      {std::nullopt, "b", "c", "b"},
      {std::nullopt, "", "c", "c"},
      {std::nullopt, std::nullopt, "c", "c"},
      {std::nullopt, "", std::nullopt, ""},
      {"a", std::nullopt, std::nullopt, "a"},
      {std::nullopt, std::nullopt, "\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.value_or("-") + "/" + c.env.value_or("-") + "/" + c.file.value_or("-"));
    TempDir dir;
    Fixture f;
    if (c.option) {
      // Going through Set marks the option as changed, and that mark is what lifts its value above
      // the environment.
      ASSERT_TRUE(f.options.Set("requester-email", *c.option).ok());
    }
    if (c.env) f.env["ZAVRIN_REQUESTER_EMAIL"] = *c.env;
    // The key is written with capitals on purpose: file keys must match "requester_email"
    // regardless of case.
    if (c.file) dir.Write("cert-generator.yaml", "Requester_Email: " + *c.file + "\n");
    Loader loader = f.MakeLoader();
    ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
    EXPECT_EQ(f.requesterEmail, c.want);
  }
}

TEST(Precedence, DefaultsRecordAndBackFill) {
  TempDir dir;
  Fixture f;
  // "T" is one of the accepted boolean spellings, so this one variable sets the record's flag and
  // is also back-filled into the option.
  f.env["ZAVRIN_STDIN"] = "T";
  f.env["ZAVRIN_ENVIRONMENT"] = "staging";
  dir.Write("cert-generator.yaml",
            "domains: [a.example, b.example]\nenvironment: devel\ndebug: true\ncsr: ~\n"
            "requester_email: !!null \"\"\n");
  Loader loader = f.MakeLoader();
  ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
  // Record: the option default for an unset bound key, the sequence as a list.
  EXPECT_EQ(f.transactionType, "DV");
  EXPECT_TRUE(f.stdinFlag);
  EXPECT_THAT(f.domains, ElementsAre("a.example", "b.example"));
  // Back-fill: the list in its default text form, handed to the option as typed; environment
  // over file for the global options; a null file value, plain or tagged, is absent.
  EXPECT_EQ(f.options.Text("domains"), "[[a.example b.example]]");
  // The file says "devel" and the variable says "staging"; the variable wins here too, although
  // this option is not bound to a key.
  EXPECT_EQ(f.options.Text("environment"), "staging");
  EXPECT_EQ(f.options.Text("debug"), "true");
  EXPECT_TRUE(f.options.Changed("stdin"));
  EXPECT_FALSE(f.options.Changed("csr"));
  // The record received "DV" from the default, but a default is not written back, so the option
  // still counts as not given.
  EXPECT_FALSE(f.options.Changed("transaction-type"));
  EXPECT_FALSE(f.options.Changed("requester-email"));
}

TEST(Precedence, EmptyFileValueCountsForBackFill) {
  TempDir dir;
  Fixture f;
  ASSERT_TRUE(f.options.Set("stdin", "true").ok());
  // A quoted empty text is a value, unlike the null "~" in the test above. The option's text is
  // empty before and after, so only its changed flag can show that the back-fill took place.
  dir.Write("cert-generator.yaml", "csr: \"\"\n");
  Loader loader = f.MakeLoader();
  ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
  EXPECT_TRUE(f.options.Changed("csr"));
  EXPECT_EQ(f.csr, "");
}

// A secret key: option over ZAVRIN_<KEY> over ZAVRIN_<KEY>_FILE over the configuration file.
// The _FILE variable's file is read only when it is the source that counts (a missing file
// behind a winning option or variable is no error), with one trailing line feed removed.
TEST(SecretFiles, PrecedenceAndContent) {
  struct Case {
    std::optional<std::string> option, env;
    std::optional<std::string> secretFile;  // the content; nullopt: the variable names a missing file
    std::optional<std::string> configFile;
    std::string want;
  };
  // The second and third rows point the variable at a missing file and still load, because a
  // higher source wins. In the fifth row the plain variable is empty and counts as unset, and
  // "c\n\n" loses just one line feed, leaving "c\n".
  const std::vector<Case> cases = {
      {"a", "b", "c\n", "d", "a"},
      {std::nullopt, "b", std::nullopt, "d", "b"},
      {"a", std::nullopt, std::nullopt, std::nullopt, "a"},
      {std::nullopt, std::nullopt, "c\n", "d", "c"},
      {std::nullopt, "", "c\n\n", std::nullopt, "c\n"},
      {std::nullopt, std::nullopt, "c", std::nullopt, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.value_or("-") + "/" + c.env.value_or("-") + "/" + c.secretFile.value_or("-"));
    TempDir dir;
    Fixture f;
    if (c.option) {
      ASSERT_TRUE(f.options.Set("requester-password", *c.option).ok());
    }
    if (c.env) f.env["ZAVRIN_REQUESTER_PASSWORD"] = *c.env;
    // The variable is set in each row; what varies is whether the file it names exists.
    f.env["ZAVRIN_REQUESTER_PASSWORD_FILE"] = dir.path() + "/secret";
    if (c.secretFile) {
      // The mode is narrowed to the owner straight after writing, since a file readable by others
      // would log a warning and break the log check below.
      dir.Write("secret", *c.secretFile);
      ::chmod((dir.path() + "/secret").c_str(), 0600);
    }
    if (c.configFile) dir.Write("cert-generator.yaml", "requester_password: " + *c.configFile + "\n");
    Loader loader = f.MakeLoader();
    ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
    EXPECT_EQ(f.requesterPassword, c.want);
    EXPECT_EQ(f.options.Text("requester-password"), c.want);  // back-filled for the checks
    // The single line is the INFO line that says which configuration file was used or that none
    // was found; a second line or a warning fails the row.
    EXPECT_TRUE(f.logs.size() == 1 && f.logs[0].find("WARN") == std::string::npos);
  }
}

// A secret file that others may read is used, with one WARN line naming it however often it is
// asked for; a file that cannot serve fails with the variable and the path.
TEST(SecretFiles, WarningAndFailures) {
  TempDir dir;
  const std::string path = dir.Write("secret", "open-secret-value\n");
  ::chmod(path.c_str(), 0644);
  Fixture f;
  f.env["ZAVRIN_REQUESTER_PASSWORD_FILE"] = path;
  Loader loader = f.MakeLoader();
  ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
  // Asks for the secret again under two spellings that map to the same variable, to show that the
  // warning is not repeated per read or per spelling.
  ASSERT_TRUE(loader.ReadSecretFiles({"requester_password", "requester-password"}).ok());
  EXPECT_EQ(f.requesterPassword, "open-secret-value");
  int warnings = 0;
  for (const std::string& line : f.logs) {
    // The text runs from the level to the line feed, so the whole message is compared and only the
    // start of the line is left open.
    if (line.find(" WARN Secret file is readable by group or others variable=ZAVRIN_REQUESTER_PASSWORD_FILE path=" +
                  path + "\n") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  // Loading a secret also registers its value for masking, so it is replaced in any text passed to
  // Redact, not just in the loader's own messages.
  EXPECT_EQ(log::Redact("x open-secret-value"), "x <masked>");

  // Building this fixture takes the log sink away from f, so the checks on f.logs have to come
  // before it.
  Fixture g;
  // Removing the one trailing line feed leaves nothing, and an empty secret is a failure rather
  // than an unset value.
  g.env["ZAVRIN_REQUESTER_PASSWORD_FILE"] = dir.Write("newline-only", "\n");
  Loader second = g.MakeLoader();
  auto r = g.Load(second, {dir.path()});
  EXPECT_EQ(failureOf(r), "Failed to read secret file");
  EXPECT_EQ(r.error().message(), "ZAVRIN_REQUESTER_PASSWORD_FILE: " + dir.path() + "/newline-only is empty");
}

TEST(Search, OrderOfDirectoriesAndNames) {
  struct Case {
    std::vector<std::string> files;  // relative to the tree: d1..d4 are the search dirs
    std::string want;                // file read, or "" for none found
  };
  // Directory order comes first: a file without extension in d1 beats a .json in d2. Within one
  // directory .json comes before .yaml, and a name with a known extension before the bare name.
  // The fifth row shows that .txt is not among the searched extensions while .props is.
  std::vector<Case> cases = {
      {{"d1/cert-generator.yaml", "d1/cert-generator.json"}, "d1/cert-generator.json"},
      {{"d1/cert-generator", "d1/cert-generator.ini"}, "d1/cert-generator.ini"},
      {{"d1/cert-generator", "d2/cert-generator.json"}, "d1/cert-generator"},
      {{"d4/cert-generator.yml", "d2/cert-generator.env", "d3/cert-generator.json"}, "d2/cert-generator.env"},
      {{"d1/cert-generator.txt", "d3/cert-generator.props"}, "d3/cert-generator.props"},
      {{"d1/other.yaml"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir tree;
    // Each file holds its own relative path as the value, so the loaded field tells which file was
    // read. The content is YAML whatever the extension.
    for (const auto& file : c.files) tree.Write(file, "requester_email: " + file + "\n");
    // A directory with a config file's name is not a file.
    tree.Mkdir("d1/cert-generator.toml");
    Fixture f;
    Loader loader = f.MakeLoader();
    // The second directory has a trailing slash, yet the logged path must contain a single
    // separator. Directories that a row does not create are passed over without an error.
    ASSERT_TRUE(f.Load(loader, {tree.path() + "/d1", tree.path() + "/d2/", tree.path() + "/d3",
                                tree.path() + "/d4"}).ok());
    ASSERT_EQ(f.logs.size(), 1u);
    if (c.want.empty()) {
      EXPECT_THAT(f.logs[0], HasSubstr(" INFO No configuration file found\n"));
      EXPECT_EQ(f.requesterEmail, "");
    } else {
      EXPECT_THAT(f.logs[0], HasSubstr(" INFO Using config file: config=" + tree.path() + "/" + c.want + "\n"));
      EXPECT_EQ(f.requesterEmail, c.want);
    }
  }
}

TEST(Search, DirectoriesMadeAbsoluteAndDeduplicated) {
  Fixture f;
  f.env["HOME"] = "/home/alice/";
  f.env["SUB"] = "x";
  Loader loader = f.MakeLoader("/work/dir");
  // Eight inputs leave five paths. Variables come from the fixture's environment; an unset one
  // expands to nothing, so "$UNSET/etc/zavrin" repeats the first entry. "rel/../${SUB}/" becomes
  // "/work/dir/x". "." resolves to the working directory, which makes "/work/dir/" a duplicate,
  // and the first occurrence keeps its place.
  for (const char* d : {"/etc/zavrin/", "$HOME/zavrin/", "/opt/zavrin/", ".", "/work/dir/", "rel/../${SUB}/",
                        "$HOME//zavrin", "$UNSET/etc/zavrin"}) {
    loader.AddConfigPath(d);
  }
  EXPECT_THAT(loader.ConfigPaths(),
              ElementsAre("/etc/zavrin", "/home/alice/zavrin", "/opt/zavrin", "/work/dir", "/work/dir/x"));
}

// With "/" as a search directory (the working directory of a container, say) the path read
// has one separator: /cert-generator.tfvars.
TEST(Search, FileInTheRootDirectory) {
  const std::string path = "/cert-generator.tfvars";
  std::error_code ec;
  // A file already in the root with this base name could win the search or be overwritten by the
  // write below, so the test skips itself. The error code keeps a root that cannot be opened from
  // throwing.
  for (const auto& e : fs::directory_iterator("/", ec)) {
    if (e.path().filename().string().rfind("cert-generator", 0) == 0) GTEST_SKIP() << e.path() << " exists";
  }
  // Writing to the root usually needs privileges, so a failed write skips the test instead of
  // failing it. The temporary stream is closed once the condition has been evaluated, before the
  // loader reads the file.
  if (!(std::ofstream(path) << "requester_email: root\n")) GTEST_SKIP() << "cannot write " << path;
  // Removes the file through a destructor because a failing ASSERT returns from the test early and
  // would skip a plain call at the end.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  Fixture f;
  Loader loader = f.MakeLoader("/");
  ASSERT_TRUE(f.Load(loader, {"."}).ok());
  EXPECT_EQ(f.requesterEmail, "root");
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_THAT(f.logs[0], HasSubstr(" INFO Using config file: config=/cert-generator.tfvars\n"));
}

TEST(Search, NamedFileUsedAsGivenAndReadAsYaml) {
  TempDir dir;
  dir.Write("sub/settings.txt", "requester_email: named\n");
  dir.Write("cert-generator.yaml", "requester_email: searched\n");
  Fixture f;
  // The relative name below is resolved against this directory, not the process's own, while the
  // log line repeats the name as it was given.
  Loader loader = f.MakeLoader(dir.path());
  ASSERT_TRUE(f.Load(loader, {dir.path()}, "sub/settings.txt").ok());
  EXPECT_EQ(f.requesterEmail, "named");
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_THAT(f.logs[0], HasSubstr("INFO Using config file: config=sub/settings.txt\n"));
}

// The file's values are converted when a key is read; aliases read as what they name.
TEST(Search, FileValuesThroughAliases) {
  TempDir dir;
  // Covers an alias to a sequence, an alias to a text, and a sequence made of aliases. "Domains"
  // again differs in case from the key it has to match.
  dir.Write("cert-generator.yaml",
            "names: &d [a.example.test, b.example.test]\n"
            "Domains: *d\n"
            "who: &e user@example.test\n"
            "requester_email: *e\n"
            "unread: [*d, *d, *d]\n");
  Fixture f;
  Loader loader = f.MakeLoader(dir.path());
  ASSERT_TRUE(f.Load(loader, {dir.path()}).ok());
  EXPECT_THAT(f.domains, ElementsAre("a.example.test", "b.example.test"));
  EXPECT_EQ(f.requesterEmail, "user@example.test");
  const Value pair = Value::TextList({"a.example.test", "b.example.test"});
  // No option or field uses this key, so it is asked for directly; each of the three aliases must
  // read as the full two-item list.
  EXPECT_EQ(loader.Get("unread")->Render(), (Value{Value::List{pair, pair, pair}}).Render());
}

TEST(Failures, FileAndValueErrors) {
  TempDir dir;
  dir.Write("bad.yaml", "requester_email: [unterminated\n");
  dir.Write("scalar.yaml", "just text\n");
  dir.Write("map.yaml", "csr:\n  nested: value\n");
  dir.Write("badbool.yaml", "stdin: maybe\n");
  // The repeated key is not adjacent to the first one, so the check has to look across the whole
  // mapping.
  dir.Write("twice.yaml", "csr: a\nstdin: true\ncsr: b\n");
  dir.Mkdir("adir");
  struct Case {
    std::string configFile;
    std::string logMessage;
    std::string errorPart;
  };
  // The first five rows fail while the file is read or parsed. The last two parse well and fail
  // when a value is converted for its field, yet they carry the same log message; the error text
  // then names the key.
  std::vector<Case> cases = {
      {dir.path() + "/missing.yaml", "Error reading config file", "No such file or directory"},
      {dir.path() + "/adir", "Error reading config file", "is not a regular file"},
      {dir.path() + "/bad.yaml", "Error reading config file", "While parsing " + dir.path() + "/bad.yaml: "},
      {dir.path() + "/twice.yaml", "Error reading config file", "duplicate key \"csr\""},
      {dir.path() + "/scalar.yaml", "Error reading config file", "not a mapping"},
      {dir.path() + "/map.yaml", "Error reading config file", "'csr': expected a text, got a mapping"},
      {dir.path() + "/badbool.yaml", "Error reading config file", "'stdin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configFile);
    Fixture f;
    Loader loader = f.MakeLoader();
    auto r = f.Load(loader, {dir.path()}, c.configFile);
    EXPECT_EQ(failureOf(r), c.logMessage);
    // EXPECT does not stop the test, so this guard keeps error() from being called on a result
    // that unexpectedly succeeded.
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(), HasSubstr(c.errorPart));
    }
  }
}

TEST(Failures, BindAndSetErrors) {
  TempDir dir;
  {
    Fixture f;
    Loader loader = f.MakeLoader();
    CommandLoad load;
    load.options = &f.options;
    // The fake option set does not contain this option, so binding fails. The empty log shows that
    // this happens before the search for a file reports anything.
    load.flagKeys = {{"no-such-option", "no_such_key"}};
    load.searchDirs = {dir.path()};
    auto r = LoadCommandConfig(loader, load);
    EXPECT_EQ(failureOf(r), "Failed to bind flag");
    EXPECT_TRUE(f.logs.empty());
  }
  {
    // An environment value the boolean option refuses.
    Fixture f;
    // "debug" has no field in the record, so nothing converts the text on the way in. It is
    // refused when back-fill hands it to Set, hence the message about setting a flag.
    f.env["ZAVRIN_DEBUG"] = "maybe";
    Loader loader = f.MakeLoader();
    auto r = f.Load(loader, {dir.path()});
    EXPECT_EQ(failureOf(r), "Failed to set flag");
    EXPECT_THAT(r.error().message(), HasSubstr("\"maybe\""));
  }
}

// Origin names where Get's value comes from, in the order of precedence.
TEST(Origins, EachValueNamesItsSource) {
  TempDir dir;
  Fixture f;
  const std::string file = dir.Write("cert-generator.yaml", "domains: [a.example]\ncsr: from-file\n");
  const std::string secret = dir.Write("password", "file-held-secret\n");
  ::chmod(secret.c_str(), 0600);
  f.env["ZAVRIN_CSR"] = "from-variable";
  f.env["ZAVRIN_REQUESTER_PASSWORD_FILE"] = secret;
  Loader loader = f.MakeLoader();
  for (auto [key, option] : {std::pair{"requester_email", "requester-email"}, std::pair{"csr", "csr"},
                             std::pair{"requester_password", "requester-password"},
                             std::pair{"transaction_type", "transaction-type"}}) {
    ASSERT_TRUE(loader.BindFlag(key, f.options, option).ok());
  }
  // Set is called after binding and must still count: the binding looks at the option when a value
  // is asked for and does not keep the state it had earlier.
  ASSERT_TRUE(f.options.Set("requester-email", "from-option").ok());
  ASSERT_TRUE(loader.ReadSecretFiles({"requester_password"}).ok());
  // The file has to be named before ReadInConfig, as this test goes through the loader's steps
  // itself and does no search.
  loader.SetConfigFile(file);
  ASSERT_TRUE(loader.ReadInConfig().ok());
  EXPECT_EQ(loader.Origin("requester_email"), "--requester-email");
  // The file also has a csr, so this shows that the origin follows precedence: the variable is
  // named, not the file.
  EXPECT_EQ(loader.Origin("csr"), "ZAVRIN_CSR");
  EXPECT_EQ(loader.Origin("requester_password"), "ZAVRIN_REQUESTER_PASSWORD_FILE");
  EXPECT_EQ(loader.Origin("domains"), file);
  EXPECT_EQ(loader.Origin("transaction_type"), "default");
  // A key that no source knows gives an empty origin, which differs from "default" for a bound
  // option that was left alone.
  EXPECT_EQ(loader.Origin("nothing"), "");
  EXPECT_EQ(loader.filePath(), file);
}

// Every environment-only number is read by one rule: decimal digits within the row's range.
TEST(EnvironmentSettings, OneRuleForNumbers) {
  std::map<std::string, std::string> env;
  Getenv getenv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const EnvironmentSetting* connect = FindEnvironmentSetting("ZAVRIN_CONNECT_TIMEOUT");
  ASSERT_NE(connect, nullptr);
  // The default is only stored in the row. In the loop below an empty variable gives nullopt and
  // not 60, so applying the default is left to the caller.
  EXPECT_EQ(connect->defaultText, "60");
  struct Case {
    std::string text;
    std::optional<long long> want;  // nullopt with ok: unset
    bool ok;
  };
  // Both ends of the range and their neighbours are covered: 86400 passes, 0 and 86401 fail.
  // "0060" reads as 60, so leading zeros do not switch to octal. A sign, a hexadecimal prefix or
  // an exponent is refused, because anything but digits is.
  for (const Case& c : std::vector<Case>{{"", std::nullopt, true}, {"5", 5, true}, {"0060", 60, true},
                                         {"86400", 86400, true}, {"0", std::nullopt, false},
                                         {"86401", std::nullopt, false}, {"0x10", std::nullopt, false},
                                         {"6e1", std::nullopt, false}, {"+5", std::nullopt, false}}) {
    SCOPED_TRACE(c.text);
    env["ZAVRIN_CONNECT_TIMEOUT"] = c.text;
    auto v = EnvironmentNumber("ZAVRIN_CONNECT_TIMEOUT", getenv);
    // ASSERT is needed here: the branches below read either the value or the error, and each
    // exists only if the outcome is the expected one.
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      // The message quotes the refused text by the logger's own rule and states the unit and range
      // of the row.
      EXPECT_EQ(v.error().message(), "invalid ZAVRIN_CONNECT_TIMEOUT " + log::QuoteIfNeeded(c.text) +
                                         ": want a whole number of seconds from 1 to 86400");
    }
  }
  // A text setting takes any text; the empty text counts as not set.
  env["ZAVRIN_BASE_URL"] = "";
  EXPECT_EQ(*EnvironmentValue(*FindEnvironmentSetting("ZAVRIN_BASE_URL"), getenv), std::nullopt);
  EXPECT_EQ(FindEnvironmentSetting("ZAVRIN_NO_SUCH"), nullptr);
}

}  // namespace
}  // namespace zavrin::config
