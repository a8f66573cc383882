// A GoogleTest fixture for end-to-end suites that run the real zavrin binary against one
// zavrin-sandbox per suite: every test starts from the sandbox's reset state with a temporary
// HOME and working directory (so no configuration file is found unless the test writes one).
// The binary runs with its /etc/zavrin/ and /opt/zavrin/ read under the working directory
// (isolated_binary.h), so a configuration file of the machine's own is never read.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/isolated_binary.h"
#include "e2e/process.h"
#include "e2e/sandbox_fixture.h"

namespace zavrin::e2e {

class SandboxRunTest : public ::testing::Test {
 protected:
  static void StartSandbox(const SandboxOptions& options = {}) {
    sandbox_ = new Sandbox();
    startError_ = sandbox_->Start(options);
  }
  static void StopSandbox() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(startError_, "");
    std::string error;
    zavrin_ = IsolatedBinary(ZAVRIN_BINARY, error);
    ASSERT_EQ(error, "");
    sandbox_->Reset();
    env_ = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
    for (const std::string& kv : sandbox_->ClientEnv()) {
      const size_t eq = kv.find('=');
      env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }

  // Runs the binary with `args` (after its path) in the test's working directory.
  RunResult Zavrin(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(zavrin_);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env_;
    o.cwd = cwd_.path();
    RunResult r = e2e::Run(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // The log lines of a run without their date and time, with every token expiry replaced by
  // <T>; other lines (bodies, traces) left out.
  static std::vector<std::string> LogLines(const std::string& err) {
    static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    static const std::regex kExp(
        R"(exp=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}))");
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) {
        out.push_back(std::regex_replace(std::string(m[1]), kExp, "exp=<T>"));
      }
    }
    return out;
  }

  // A fault document with one rule for `path`.
  static nlohmann::json Rule(const std::string& path, nlohmann::json what) {
    what["path"] = path;
    return {{"rules", nlohmann::json::array({what})}};
  }

  // The paths of the API requests the sandbox received, in order.
  static std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const nlohmann::json& e : sandbox_->History()) out.push_back(e["path"]);
    return out;
  }

  static inline Sandbox* sandbox_ = nullptr;
  static inline std::string startError_;
  std::string zavrin_;  // the binary, its configuration search kept in cwd_
  TempDir home_, cwd_;
  std::map<std::string, std::string> env_;
};

}  // namespace zavrin::e2e
