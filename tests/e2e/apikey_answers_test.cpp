// End-to-end tests of the real binary's API-key commands against answers no working CA sends:
// an enterprises listing of tens of MiB of empty objects or opening brackets, refused within a
// fixed processor time and memory (read from the child's rusage through /usr/bin/time), and
// refusals with an empty body, whose status the ERROR line must still name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/sandbox_run.h"
#include "support/hostile_server.h"
#include "support/openssl.h"

namespace zavrin::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::HostileServer;
using Conn = HostileServer::Connection;

constexpr const char* kEnterprises = "/cm/v1/admin/enterprises";
constexpr const char* kBulkZip = "/cm/v1/bulk/create/smime";
constexpr const char* kKey = "apikey-answers-test-key";
constexpr const char* kNoFile = "INFO No configuration file found";

// The log lines of a run without their date and time ("2026/12/21 06:44:01 "); other lines
// (bodies) left out. Read by hand: a regular expression over a line of MiB recurses too deep.
std::vector<std::string> logLines(const std::string& err) {
  auto stamped = [](const std::string& line) {
    constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (stamped(line)) out.push_back(line.substr(20));
  }
  return out;
}

// A JSON body of `total` bytes made of `unit` repeated after `head`, sent in pieces so that the
// test process never holds it (a child's peak memory counts its parent's at the fork).
struct Body {
  int status;
  std::string head;
  std::string unit;
  std::string tail;
  size_t repeats;
  size_t size() const { return head.size() + unit.size() * repeats + tail.size(); }
};

void sendJSON(Conn& c, const Body& body) {
  if (!c.ReadRequest().ok) return;
  if (!c.Send("HTTP/1.1 " + std::to_string(body.status) +
              " Hostile\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body.head)) {
    return;
  }
  std::string piece;
  const size_t perPiece = (size_t{1} << 20) / body.unit.size();
  for (size_t i = 0; i < perPiece; ++i) piece += body.unit;
  for (size_t sent = 0; sent < body.repeats;) {
    const size_t n = std::min(perPiece, body.repeats - sent);
    if (!c.Send(std::string_view(piece).substr(0, n * body.unit.size()))) return;
    sent += n;
  }
  c.Send(body.tail);
}

struct Usage {
  double cpuSeconds = -1;
  long peakKiB = -1;
};

class HostileListing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    zavrin_ = IsolatedBinary(ZAVRIN_BINARY, error);
    ASSERT_EQ(error, "");
    key_ = testsupport::NewECKey();
    cert_ = testsupport::MakeSelfSigned(key_.get(), {.commonName = "127.0.0.1",
                                                     .notBefore = -60,
                                                     .subjectAltName = "IP:127.0.0.1",
                                                     .ca = true});
    env_ = {{"HOME", home_.path()},
            {"PATH", "/usr/bin:/bin"},
            {"SSL_CERT_FILE", home_.Write("root.pem", testsupport::PemOf(cert_.get()))}};
  }

  // Runs the binary under /usr/bin/time against a CA whose every answer is `body`.
  RunResult Run(const Body& body, const std::vector<std::string>& args, Usage& usage) {
    HostileServer ca([&body](Conn& c) { sendJSON(c, body); }, {cert_.get(), key_.get(), true});
    EXPECT_TRUE(ca.ok());
    const std::string timeFile = home_.path() + "/rusage";
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%U %S %M", "-o", timeFile, zavrin_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env_;
    o.env["ZAVRIN_BASE_URL"] = ca.URL();
    o.cwd = cwd_.path();
    o.timeout = std::chrono::seconds(60);
    RunResult r = e2e::Run(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    // time writes "Command exited with non-zero status 1" before its own line.
    std::ifstream in(timeFile);
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last = line;
    }
    std::istringstream figures(last);
    double user = 0, system = 0;
    if (figures >> user >> system >> usage.peakKiB) usage.cpuSeconds = user + system;
    return r;
  }

  std::string zavrin_;
  TempDir home_, cwd_;
  std::map<std::string, std::string> env_;
  tls::EvpPkeyPtr key_;
  tls::X509Ptr cert_;
};

// Each ends with exit status 1 and one ERROR line naming the refusal, within 5 s of processor
// time and 256 MiB: the answer itself (up to the 64 MiB body limit) is held, no tree of it is,
// and a refusal's body is not copied into its error text whole. The body is written to standard
// error before the line, as it stands.
TEST_F(HostileListing, HugeAndDeepListingsAreRefusedWithinFixedBounds) {
  const Body objects = {200, "[", "{},", "{}]", (size_t{60} << 20) / 3};
  struct Case {
    const char* name;
    Body body;
    std::string error;  // the whole error text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"60 MiB of empty objects", objects,
       "failed to parse enterprises response json: JSON holds more than 1000000 values"},
      {"16 MiB of opening brackets",
       {200, "", "[", "", size_t{16} << 20},
       "failed to parse enterprises response json: JSON nests deeper than 128"},
      {"a refusal of 60 MiB", {401, "[", "{},", "{}]", objects.repeats},
       "unexpected response status code 401: [{},{},..."},
  };
  struct Command {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Command> commands = {
      {{"org-ids", "--api-key", kKey}, "ERROR failed to list enterprises error=\""},
      {{"gen-cert", "smime", "--api-key", kKey, "--email", "a@example.test"},
       "ERROR failed to autodiscover organization id error=\""},
  };
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(c.name) + ", " + command.args[0]);
      Usage usage;
      RunResult r = Run(c.body, command.args, usage);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_GT(r.err.size(), c.body.size()) << "the body is shown";
      const std::vector<std::string> lines = logLines(r.err);
      ASSERT_FALSE(lines.empty());
      if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
        EXPECT_EQ(lines.back().substr(0, command.line.size() + c.error.size() - 3),
                  command.line + c.error.substr(0, c.error.size() - 3));
        EXPECT_LT(lines.back().size(), size_t{80} << 10);
      } else {
        EXPECT_EQ(lines.back(), command.line + c.error + "\"");
      }
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.rfind("ERROR ", 0) == 0; }),
                1);
      EXPECT_GE(usage.cpuSeconds, 0) << "no rusage read";
      EXPECT_GT(usage.peakKiB, 0);
#if !defined(__SANITIZE_ADDRESS__)
      // The bounds hold for the binary users run; an instrumented one takes several times the
      // processor time and about twice the memory for the same work.
      EXPECT_LT(usage.cpuSeconds, 5.0);
      EXPECT_LT(usage.peakKiB, 256 * 1024);
#endif
      std::printf("[ figures  ] %s, %s: %.2f s CPU, %ld MiB peak\n", c.name,
                  command.args[0].c_str(), usage.cpuSeconds, usage.peakKiB / 1024);
    }
  }
}

class EmptyRefusal : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }
};

// A revoked or unknown key gets a refusal with nothing in its body: the ERROR line names the
// status, and no empty line stands for the body.
TEST_F(EmptyRefusal, TheErrorLineNamesTheStatus) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {kBulkZip,
       {"gen-cert", "smime", "--api-key", kKey, "--email", "a@example.test", "--organization-id",
        "42"},
       {kNoFile, "INFO Using API-key mode for S/MIME bulk issuance",
        "INFO Generated random pickup password",
        "ERROR failed to request certificate error=\"unexpected response status code 401: \""}},
      {kEnterprises,
       {"gen-cert", "smime", "--api-key", kKey, "--email", "a@example.test"},
       {kNoFile, "INFO Using API-key mode for S/MIME bulk issuance",
        "INFO No organization id provided; attempting autodiscovery via /cm/v1/admin/enterprises",
        "ERROR failed to autodiscover organization id error=\"unexpected response status code 401: "
        "\""}},
      {kEnterprises,
       {"org-ids", "--api-key", kKey},
       {kNoFile,
        "ERROR failed to list enterprises error=\"unexpected response status code 401: \""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.path);
    sandbox_->Reset();
    sandbox_->SetFault(
        Rule(c.path, {{"status", 401}, {"body", ""}, {"content_type", "text/plain"}}));
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LogLines(r.err), c.lines);
    // Every line of standard error is a log line: no blank line for the empty body.
    EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), c.lines.size())
        << r.err;
  }
}

}  // namespace
}  // namespace zavrin::e2e
