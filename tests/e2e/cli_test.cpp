// End-to-end tests of the zavrin binary's command-line framework: help, version, framework
// errors, option values in every form, the configuration file search and back-fill, and the exit
// status. Each run gets a temporary HOME and working directory, and runs the binary with its
// /etc/zavrin/ and /opt/zavrin/ read from etc/zavrin and opt/zavrin under the working directory
// (isolated_binary.h), so a configuration file of the machine's own is never read.
#include <filesystem>
#include <map>
#include <regex>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "e2e/isolated_binary.h"
#include "e2e/process.h"

namespace zavrin::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kRequired = {"--requester-email", "r@example.test", "--requester-password", "rp",
                                            "--validator-email", "v@example.test", "--validator-password", "vp",
                                            "--validator-totp-seed", "JBSWY3DPEHPK3PXP"};

// A CSR for a.example and b.example, as PEM text with line feeds.
const std::string kCSR =
    "-----BEGIN CERTIFICATE REQUEST-----\n"
    "MIIBATCBqAIBADAUMRIwEAYDVQQDDAlhLmV4YW1wbGUwWTATBgcqhkjOPQIBBggq\n"
    "hkjOPQMBBwNCAASQdQ8OVBKlvcEArIuHlDZamdkZ+4t66g3nZbj6nIIj3VoAmB6g\n"
    "C+i/P5s5qcS4nG3TsrJJTJazBlruotAER2r9oDIwMAYJKoZIhvcNAQkOMSMwITAf\n"
    "BgNVHREEGDAWgglhLmV4YW1wbGWCCWIuZXhhbXBsZTAKBggqhkjOPQQDAgNIADBF\n"
    "AiEA/n3xTvSccdfXs+0IYDRrCRznVlEMTZEval77ybw6XdwCIBDcPkvWGdzW38wU\n"
    "KqrTIjG4tT9rEvKA4zEzCA4rsI/L\n"
    "-----END CERTIFICATE REQUEST-----\n";

// Where nothing listens: a run handler that logs in fails at once.
constexpr const char* kNoServer = "http://127.0.0.1:1";

// The start of the last log line of a run that reached the command's run handler. gen-cert's
// handler is the real one: with its domains known (from --domains or the CSR) it logs the
// requester in first, which fails against kNoServer; smime without an API key stops at its
// credentials check, org-ids at its one request and validation at its zones file (whose reading
// error it also writes to standard output).
const std::map<std::string, std::string> kReached = {
    {"gen-cert", "ERROR failed to create requester client error="},
    {"smime", "ERROR requester credentials are required when no api key is provided"},
    {"org-ids", "ERROR failed to list enterprises error="},
    {"validation", "ERROR Failed to create dns provider error="},
};

class ZavrinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    zavrin_ = IsolatedBinary(ZAVRIN_BINARY, error);
    ASSERT_EQ(error, "");
    std::filesystem::create_directories(home_.path());
    env_ = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}, {"ZAVRIN_BASE_URL", kNoServer}};
  }

  RunResult Zavrin(std::vector<std::string> args, const std::string& stdinText = "") {
    args.insert(args.begin(), zavrin_);
    RunOptions o;
    o.env = env_;
    o.stdinText = stdinText;
    o.cwd = cwd_.path();
    RunResult r = e2e::Run(args, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  static std::vector<std::string> withRequired(std::vector<std::string> args) {
    args.insert(args.end(), kRequired.begin(), kRequired.end());
    return args;
  }

  // The log lines of a run without their date and time.
  static std::vector<std::string> logLines(const std::string& err) {
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      std::string l = err.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::smatch m;
      if (std::regex_match(l, m, line)) out.push_back(m[1]);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // Checks that the run logged the lines `before`, then reached the run handler of `command` and
  // ended with status 1 and no framework error.
  static void ExpectReached(const RunResult& r, const std::string& command,
                            const std::vector<std::string>& before = {}) {
    EXPECT_EQ(r.status, 1);
    if (command != "validation") {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_THAT(r.err, Not(HasSubstr("Error:")));
    auto lines = logLines(r.err);
    ASSERT_EQ(lines.size(), before.size() + 1) << r.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), before);
    EXPECT_THAT(lines.back(), StartsWith(kReached.at(command)));
  }

  std::string zavrin_;  // the binary, its configuration search kept in cwd_
  TempDir home_, cwd_;
  std::map<std::string, std::string> env_;
};

TEST_F(ZavrinTest, HelpAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"help"}, {"-d"}, {"help", "gen-cert"}, {"gen-cert", "-h"},
           {"gen-cert", "smime", "--help"}, {"gen-cert", "--config", "/nonexistent", "--help"}, {"completion"}}) {
    RunResult r = Zavrin(args);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Usage:\n"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(Zavrin({}).out, HasSubstr("\n  org-ids     List organization IDs available to an API key\n"));
  EXPECT_THAT(Zavrin({"help", "gen-cert"}).out, HasSubstr("      --stdin                        Read CSR from stdin\n"));
  RunResult v = Zavrin({"--version"});
  EXPECT_EQ(v.status, 0);
  // The first line as it always was; then the libraries the connection runs with.
  EXPECT_THAT(v.out, StartsWith(std::string("zavrin version ") + ZAVRIN_VERSION + "\nlibcurl "));
  EXPECT_THAT(v.out, HasSubstr("\nOpenSSL "));
}

TEST_F(ZavrinTest, FrameworkErrors) {
  RunResult r = Zavrin({"foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"foo\" for \"zavrin\"\nRun 'zavrin --help' for usage.\n");

  struct Case {
    std::vector<std::string> args;
    std::string first;
  };
  std::vector<Case> cases = {
      {{"gen-cert", "--foo"}, "Error: unknown flag: --foo\nUsage:\n  zavrin gen-cert [flags]\n"},
      {{"org-ids", "-x"}, "Error: unknown shorthand flag: 'x' in -x\nUsage:\n  zavrin org-ids [flags]\n"},
      {{"validation", "--imap-port", "abc"}, "Error: invalid argument \"abc\" for \"--imap-port\" flag: "},
      {{"validation", "--grace-delta=1.5"}, "Error: invalid argument \"1.5\" for \"--grace-delta\" flag: "},
      {{"validation"},
       "Error: required flag(s) \"dns\", \"email\", \"imap-host\", \"imap-password\", \"imap-username\", "
       "\"password\", \"totp-seed\", \"username\" not set\nUsage:\n  zavrin validation [flags]\n"},
      {{"gen-cert", "--stdin", "--validator-email", "v"},
       "Error: required flag(s) \"requester-email\", \"requester-password\", \"validator-password\", "
       "\"validator-totp-seed\" not set\n"},
      {withRequired({"gen-cert", "--csr=x", "--stdin"}),
       "Error: if any flags in the group [csr stdin] are set none of the others can be; [csr stdin] were all "
       "set\n"},
      {withRequired({"gen-cert"}), "Error: at least one of the flags in the group [csr stdin] is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // gen-cert loads its configuration first; the framework's error follows.
    std::string err = r.err;
    if (err.rfind("20", 0) == 0) err = err.substr(err.find('\n') + 1);
    EXPECT_THAT(err, StartsWith(c.first));
    EXPECT_THAT(r.err, Not(HasSubstr("ERROR")));
  }
}

// Values from the environment and the file satisfy the checks and count as given for the groups.
TEST_F(ZavrinTest, BackFillFromEnvironmentAndFile) {
  env_["ZAVRIN_REQUESTER_EMAIL"] = "r@example.test";
  env_["ZAVRIN_REQUESTER_PASSWORD"] = "rp";
  env_["ZAVRIN_VALIDATOR_EMAIL"] = "v@example.test";
  env_["ZAVRIN_VALIDATOR_PASSWORD"] = "vp";
  env_["ZAVRIN_VALIDATOR_TOTP_SEED"] = "seed";
  env_["ZAVRIN_DOMAINS"] = "a.example";
  RunResult r = Zavrin({"gen-cert", "--stdin", "--debug"}, "CSR");
  ExpectReached(r, "gen-cert", {"INFO No configuration file found"});
  EXPECT_THAT(r.err, Not(HasSubstr("DEBUG")));

  env_["ZAVRIN_CSR"] = "pem";
  r = Zavrin({"gen-cert", "--stdin"});
  EXPECT_THAT(r.err, HasSubstr("Error: if any flags in the group [csr stdin] are set none of the others can be"));
  env_["ZAVRIN_CSR"] = "";  // empty counts as unset
  ExpectReached(Zavrin({"gen-cert", "--stdin"}), "gen-cert", {"INFO No configuration file found"});

  cwd_.Write("cert-generator.yaml", "csr: \"\"\n");
  r = Zavrin({"gen-cert", "--stdin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("INFO Using config file: config=" + cwd_.path() + "/cert-generator.yaml\nError: "
                               "if any flags in the group [csr stdin] are set none of the others can be; "
                               "[csr stdin] were all set\n"));
}

TEST_F(ZavrinTest, ConfigurationFile) {
  const std::string full =
      "requester_email: r@example.test\nrequester_password: rp\nvalidator_email: v@example.test\n"
      "validator_password: vp\nvalidator_totp_seed: seed\nstdin: true\ndomains: [a.example, b.example]\n";
  // Found in the working directory.
  cwd_.Write("cert-generator.yml", full);
  RunResult r = Zavrin({"gen-cert"});
  ExpectReached(r, "gen-cert", {"INFO Using config file: config=" + cwd_.path() + "/cert-generator.yml"});

  // $HOME/zavrin/ is searched before the working directory.
  home_.Write("zavrin/cert-generator", "csr: pem\nstdin: true\n");
  r = Zavrin(withRequired({"gen-cert"}));
  EXPECT_THAT(r.err, HasSubstr("INFO Using config file: config=" + home_.path() + "/zavrin/cert-generator\n"));
  EXPECT_THAT(r.err, HasSubstr("[csr stdin] were all set"));

  // Named by --config (relative to the working directory), any extension, read as YAML.
  cwd_.Write("conf/settings.txt", full);
  ExpectReached(Zavrin({"gen-cert", "--config", "conf/settings.txt"}), "gen-cert",
                {"INFO Using config file: config=conf/settings.txt"});

  // gen-cert reads only its record, environment and debug: keys of other commands do not stop it,
  // whatever their values.
  cwd_.Write("conf/others.yaml", full + "api_key: [a, b]\norganization_id:\n  nested: map\n");
  ExpectReached(Zavrin({"gen-cert", "--config", "conf/others.yaml"}), "gen-cert",
                {"INFO Using config file: config=conf/others.yaml"});

  // smime reads the same file with its own table; gen-cert's options are not its own.
  ExpectReached(Zavrin({"gen-cert", "smime", "--config=conf/settings.txt", "--email", "a@example.test"}), "smime",
                {"INFO Using config file: config=conf/settings.txt"});
}

// The four directories in their order, and the names within one: the first extension of the
// list wins, the name without one comes last. etc/ and opt/ stand for /etc/zavrin/ and
// /opt/zavrin/.
TEST_F(ZavrinTest, ConfigurationSearchOrder) {
  const std::string etc = cwd_.path() + "/" + kEtcDir, opt = cwd_.path() + "/" + kOptDir;
  for (const std::string& dir : {etc, opt, home_.path() + "/zavrin", cwd_.path()}) {
    cwd_.Write(std::filesystem::relative(dir + "/cert-generator.yaml", cwd_.path()), "quick: true\n");
  }
  cwd_.Write(std::string(kEtcDir) + "/cert-generator.json", "quick: true\n");
  cwd_.Write(std::string(kEtcDir) + "/cert-generator", "quick: true\n");
  // Each run finds the next file of this list; it is removed before the next run.
  for (const std::string& found :
       {etc + "/cert-generator.json", etc + "/cert-generator.yaml", etc + "/cert-generator",
        home_.path() + "/zavrin/cert-generator.yaml", opt + "/cert-generator.yaml",
        cwd_.path() + "/cert-generator.yaml"}) {
    RunResult r = Zavrin(withRequired({"gen-cert", "--stdin"}));
    EXPECT_THAT(r.err, HasSubstr("INFO Using config file: config=" + found + "\n"));
    std::filesystem::remove(found);
  }
  EXPECT_THAT(Zavrin(withRequired({"gen-cert", "--stdin"})).err, HasSubstr("INFO No configuration file found\n"));
}

TEST_F(ZavrinTest, ConfigurationFileErrors) {
  cwd_.Write("bad.yaml", "requester_email: [unterminated\n");
  cwd_.Write("cert-generator.yaml", "requester_email: found\n");
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  std::vector<Case> cases = {
      {{"gen-cert", "--config", "missing.yaml"},
       "ERROR Error reading config file error=\"open " + cwd_.path() + "/missing.yaml: "},
      {{"gen-cert", "--config", "bad.yaml"},
       "ERROR Error reading config file error=\"While parsing " + cwd_.path() + "/bad.yaml: "},
      {{"gen-cert", "smime", "--config", cwd_.path() + "/bad.yaml"}, "ERROR Error reading config file error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1);
    auto lines = logLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_THAT(lines[0], StartsWith(c.log));
    EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
  }
  // A value that does not convert, and a back-filled value its option refuses.
  cwd_.Write("cert-generator.yaml", "csr:\n  nested: map\n");
  EXPECT_THAT(logLines(Zavrin({"gen-cert"}).err).back(), StartsWith("ERROR Error reading config file error="));
  cwd_.Write("cert-generator.yaml", "quick: maybe\n");
  EXPECT_THAT(logLines(Zavrin({"gen-cert"}).err).back(), StartsWith("ERROR Error reading config file error="));
  cwd_.Write("cert-generator.yaml", "debug: maybe\n");
  EXPECT_THAT(logLines(Zavrin({"gen-cert"}).err).back(), StartsWith("ERROR Failed to set flag error="));
}

// The file is read, never waited on: a FIFO with no writer, a device that never ends, a file
// over 1 MiB, a few hundred bytes of nested aliases and a key given twice each fail at once.
TEST_F(ZavrinTest, HostileConfigurationFilesFailAtOnce) {
  const std::string error = "ERROR Error reading config file error=";
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  cwd_.Write("bomb.yaml", bomb);
  cwd_.Write("big.yaml", "csr: " + std::string(2 << 20, 'x') + "\n");
  cwd_.Write("twice.yaml", "requester_email: a@example.test\nrequester_email: b@example.test\n");
  const std::string fifo = cwd_.path() + "/pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{"gen-cert", "--config", "pipe.yaml"}, error + "\"" + fifo + " is not a regular file\""},
      {{"gen-cert", "--config", "/dev/zero"}, error + "\"/dev/zero is not a regular file\""},
      {{"gen-cert", "smime", "--config", "/dev/zero"}, error + "\"/dev/zero is not a regular file\""},
      {{"gen-cert", "--config", "big.yaml"},
       error + "\"" + cwd_.path() + "/big.yaml is larger than 1048576 bytes\""},
      {{"gen-cert", "--config", "bomb.yaml"},
       error + "\"While parsing " + cwd_.path() + "/bomb.yaml: the document expands to more than"},
      {{"gen-cert", "--config", "twice.yaml"},
       error + "\"While parsing " + cwd_.path() +
           "/twice.yaml: duplicate key \\\"requester_email\\\" at line 2, column 1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1);
    auto lines = logLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_THAT(lines[0], StartsWith(c.log));
  }
  // Found by the search, a FIFO fails the same way.
  std::filesystem::rename(fifo, cwd_.path() + "/cert-generator.yaml");
  RunResult r = Zavrin({"gen-cert"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(logLines(r.err).back(),
              StartsWith(error + "\"" + cwd_.path() + "/cert-generator.yaml is not a regular file\""));
}

TEST_F(ZavrinTest, HandlersReachedAndParsing) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string stdinText;
  };
  std::vector<Case> cases = {
      {"gen-cert", withRequired({"gen-cert", "--stdin", "foo", "-e", "staging", "--domains", "a.example"}), "CSR"},
      {"gen-cert",
       {"-d", "gen-cert", "--csr", "x", "--domains", "a,b", "--requester-email", "r", "--requester-password=rp",
        "--validator-email", "v", "--validator-password", "vp", "--domains=c", "-tOV", "--validator-totp-seed",
        "s", "--", "-x"},
       ""},
      {"smime", {"gen-cert", "smime", "--email", "a@example.test", "-t", "natural_legal_lcp"}, ""},
      {"org-ids", {"org-ids", "--api-key", "k", "ignored"}, ""},
      {"validation",
       {"validation", "--imap-host", "imap.test", "--imap-username", "u", "--imap-password", "p", "-u", "user",
        "-ppass", "-t", "seed", "--email", "e@example.test", "--dns=zones.yaml", "--imap-port", "1993",
        "--domains", "a.example,b.example", "--debug=false"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = Zavrin(c.args, c.stdinText);
    // gen-cert, smime and org-ids search for their configuration first; validation does not.
    bool loads = c.command != "validation";
    ExpectReached(r, c.command, loads ? std::vector<std::string>{"INFO No configuration file found"}
                                      : std::vector<std::string>{});
  }
}

// Option values reach the command as typed, in every form: a PEM with line feeds as the next word
// or after "=", values that start with "-", "--" as a value, an empty value after "=", shorthand
// runs of a boolean and a text option.
TEST_F(ZavrinTest, OptionValues) {
  std::string escaped = kCSR;  // the PEM on one line, with "\n" for each line feed
  for (size_t i = 0; (i = escaped.find('\n', i)) != std::string::npos; i += 2) escaped.replace(i, 1, "\\n");
  const std::vector<std::string> noSeed(kRequired.begin(), kRequired.end() - 2);
  const std::vector<std::string> readCSR = {"INFO No configuration file found", "INFO --domains empty, reading from CSR"};
  const std::vector<std::string> noFile = {"INFO No configuration file found"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> before;  // the log lines before the handler's failed login
  };
  std::vector<Case> cases = {
      // The domains come from the CSR: the text arrived whole.
      {withRequired({"gen-cert", "--csr", kCSR}), readCSR},
      {withRequired({"gen-cert", "--csr=" + kCSR}), readCSR},
      {withRequired({"gen-cert", "--quick=false", "--csr", kCSR, "-dtOV"}), readCSR},
      {withRequired({"gen-cert", "--domains", "a.example", "--csr", escaped}), noFile},
      {withRequired({"gen-cert", "-t", "-x", "--csr=-x", "--domains=-a.example"}), noFile},
      {withRequired({"gen-cert", "--csr", "--", "--domains", "a.example", "--quick=1", "-dt", "OV"}), noFile},
      // An empty value after "=" counts as given and leaves --stdin to be read as an option.
      {[&] {
         std::vector<std::string> args = {"gen-cert", "--validator-totp-seed=", "--stdin", "--domains", "a.example"};
         args.insert(args.end(), noSeed.begin(), noSeed.end());
         return args;
       }(),
       noFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    ExpectReached(Zavrin(c.args, kCSR), "gen-cert", c.before);
  }

  struct ErrorCase {
    std::vector<std::string> args;
    std::string first;
  };
  std::vector<ErrorCase> errors = {
      {{"gen-cert", "--csr"}, "Error: flag needs an argument: --csr\n"},
      {{"gen-cert", "-dt"}, "Error: flag needs an argument: 't' in -t\n"},
      {withRequired({"gen-cert", "--stdin", "--quick="}), "Error: invalid argument \"\" for \"--quick\" flag: "},
      {noSeed, ""},
  };
  errors.back().args.insert(errors.back().args.begin(), {"gen-cert", "--stdin"});
  errors.back().first = "Error: required flag(s) \"validator-totp-seed\" not set\n";
  for (const ErrorCase& c : errors) {
    SCOPED_TRACE(c.first);
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1);
    std::string err = r.err;
    if (err.rfind("20", 0) == 0) err = err.substr(err.find('\n') + 1);
    EXPECT_THAT(err, StartsWith(c.first));
  }
}

// `zavrin config COMMAND` names each setting's origin and never shows a secret: not from an
// option, a variable, a _FILE variable or the configuration file, not even by its length.
TEST_F(ZavrinTest, ShowConfigNamesOriginsAndHidesSecrets) {
  const std::string fileSecret = "file-held-validator-secret";
  const std::string envSecret = "variable-held-requester-secret";
  const std::string optionSecret = "option-held-api-key-secret";
  const std::string yamlSecret = "yaml-held-totp-seed-secret";
  cwd_.Write("cert-generator.yaml", "requester_email: r@example.test\ndomains: [a.example, b.example]\n"
                                    "validator_totp_seed: " + yamlSecret + "\n");
  cwd_.Write("validator-password", fileSecret + "\n");
  chmod((cwd_.path() + "/validator-password").c_str(), 0600);
  env_["ZAVRIN_REQUESTER_PASSWORD"] = envSecret;
  env_["ZAVRIN_VALIDATOR_PASSWORD_FILE"] = cwd_.path() + "/validator-password";
  env_["ZAVRIN_CONNECT_TIMEOUT"] = "7";
  env_["ZAVRIN_BASE_URL"] = "https://user:url-held-password@ca.example/";
  // The command's own options count as they would in its run: over the file and the variables.
  RunResult r = Zavrin({"config", "gen-cert", "--api-key", optionSecret, "--requester-email", "o@example.test",
                        "-t", "OV", "--validator-password=" + optionSecret});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string file = cwd_.path() + "/cert-generator.yaml";
  for (const std::string& line : std::vector<std::string>{
           "(--api-key) api_key = <hidden>\n",
           "(" + file + ") domains = [a.example b.example]\n",
           "(--requester-email) requester_email = o@example.test\n",
           "(--transaction-type) transaction_type = OV\n",
           "(--validator-password) validator_password = <hidden>\n",
           "(ZAVRIN_REQUESTER_PASSWORD) requester_password = <hidden>\n",
           "(" + file + ") validator_totp_seed = <hidden>\n",
           "(default) requester_totp_seed = \n",
           "(search) config = " + file + "\n",
           "(ZAVRIN_CONNECT_TIMEOUT) ZAVRIN_CONNECT_TIMEOUT = 7\n",
           "(default) ZAVRIN_STALL_TIMEOUT = 300\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  for (const std::string& secret :
       std::vector<std::string>{fileSecret, envSecret, optionSecret, yamlSecret, "url-held-password"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
  // gen-cert's settings only: validation's waits are not listed.
  EXPECT_THAT(r.out, Not(HasSubstr("ZAVRIN_VALIDATION_TIMEOUT_MS")));

  // Without options: the variable and the file, and the file named by gen-cert's --config.
  const std::string named = cwd_.Write("named.yaml", "requester_email: n@example.test\n");
  r = Zavrin({"config", "gen-cert", "--config", named});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(--config) config = " + named + "\n"));
  EXPECT_THAT(r.out, HasSubstr("(" + named + ") requester_email = n@example.test\n"));
  EXPECT_THAT(r.out, HasSubstr("(ZAVRIN_VALIDATOR_PASSWORD_FILE) validator_password = <hidden>\n"));
  EXPECT_THAT(r.out, HasSubstr("(default) transaction_type = DV\n"));
  r = Zavrin({"config", "gen-cert", "--no-such-option"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown flag: --no-such-option"));

  // validation reads its options alone: no configuration file, its secrets from _FILE variables.
  env_["ZAVRIN_PASSWORD_FILE"] = cwd_.path() + "/validator-password";
  env_["ZAVRIN_VALIDATION_TIMEOUT_MS"] = "1500";
  r = Zavrin({"config", "validation", "--imap-host", "imap.example.test", "--imap-password", optionSecret});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(ZAVRIN_PASSWORD_FILE) password = <hidden>\n"));
  EXPECT_THAT(r.out, HasSubstr("(--imap-host) imap-host = imap.example.test\n"));
  EXPECT_THAT(r.out, HasSubstr("(--imap-password) imap-password = <hidden>\n"));
  EXPECT_THAT(r.out, HasSubstr("(default) imap-port = 993\n"));
  EXPECT_THAT(r.out, HasSubstr("(ZAVRIN_VALIDATION_TIMEOUT_MS) ZAVRIN_VALIDATION_TIMEOUT_MS = 1500\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("requester_email")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(fileSecret)));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(optionSecret)));

  r = Zavrin({"config", "nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("ERROR Unknown command command=nothing\n"));
}

// Every numeric setting of the environment is read by one rule: a bad value fails the run with
// an ERROR line naming the variable, before anything is sent.
TEST_F(ZavrinTest, BadNumericVariableFailsTheRun) {
  env_["ZAVRIN_VALIDATION_TIMEOUT_MS"] = "5s";
  RunResult r = Zavrin({"validation", "--imap-host", "imap.test", "--imap-username", "u", "--imap-password", "p",
                        "-u", "user", "-ppass", "-t", "seed", "--email", "e@example.test", "--dns=zones.yaml"});
  EXPECT_EQ(r.status, 1);
  auto lines = logLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "ERROR Invalid environment variable error=\"invalid ZAVRIN_VALIDATION_TIMEOUT_MS 5s: want a "
                      "whole number of milliseconds from 1 to 86400000\"");
}

TEST_F(ZavrinTest, Completion) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    RunResult r = Zavrin({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("gen-cert"));
    EXPECT_THAT(r.out, HasSubstr("requester-email"));
    EXPECT_EQ(r.err, "");
  }
}


// `--stdin` at a terminal says once what it waits for; end of input (Ctrl-D) then ends the wait
// with the usual failure for an empty CSR.
TEST(ZavrinAtATerminal, StdinSaysOnceThatItReadsTheCSR) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  std::vector<std::string> args = {ZAVRIN_BINARY, "gen-cert", "--stdin"};
  args.insert(args.end(), kRequired.begin(), kRequired.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(master);
    ::close(err[0]);
    char* env[] = {const_cast<char*>("HOME=/nonexistent"), nullptr};
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  ::close(slave);
  ::close(err[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sentEnd = false;
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
    if (p.revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (!sentEnd && text.find("Ctrl-D") != std::string::npos) {
      ASSERT_EQ(::write(master, "\x04", 1), 1);  // the terminal's end of input
      sentEnd = true;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(err[0]);
  ::close(master);
  EXPECT_TRUE(sentEnd) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
  size_t count = 0;
  for (size_t at = text.find("Reading the CSR"); at != std::string::npos;
       at = text.find("Reading the CSR", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
  EXPECT_THAT(text, HasSubstr(" INFO Reading the CSR from standard input; end it with Ctrl-D\n"));
}

}  // namespace
}  // namespace zavrin::e2e
