// End-to-end tests of how the real binary protects what it holds and what it writes: a write past
// the file-size limit is an ordinary failure, a termination signal removes the staged output
// file, the process is not dumpable and leaves no core, the executable is a PIE that links none
// of its plugins' libraries and the plugins position-independent, all with full RELRO, and the
// plugins are found only beside the executable, a missing or broken one stopping the run with
// one ERROR line.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sandbox_run.h"

namespace zavrin::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// API key of sandbox/seed.yaml with one organisation, so that no organisation id is needed.
constexpr const char* kKeyOneOrg = "sandbox-api-key-one-org-0123456789";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 10 ms for at most `limit`; true once it holds.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HardeningTest : public SandboxRunTest {
 protected:
  static void SetUpTestSuite() { StartSandbox(); }
  static void TearDownTestSuite() { StopSandbox(); }

  // `zavrin gen-cert smime` in API-key mode for `type`, run through `prefix` (a wrapper that
  // execs the binary) and with `onStarted` called with the child's pid.
  RunResult Smime(const std::string& type, std::vector<std::string> prefix = {},
                  std::function<void(pid_t)> onStarted = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {zavrin_, "gen-cert", "smime", "--api-key", kKeyOneOrg, "--email",
                             "pat@example.test", "--output-type", type});
    RunOptions o;
    o.env = env_;
    o.cwd = cwd_.path();
    o.onStarted = std::move(onStarted);
    RunResult r = e2e::Run(argv, o);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  // The names in the working directory, the isolated binary's search directories left out.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cwd_.path())) {
      const std::string name = e.path().filename();
      if (name != "etc" && name != "opt") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> ErrorLines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& line : LogLines(err)) {
      if (line.starts_with("ERROR ")) out.push_back(line);
    }
    return out;
  }
};

// ---- the file-size limit -----------------------------------------------------------------------

// 512 bytes (sh counts ulimit -f in blocks of 512), less than any archive or PKCS#12 file.
const std::vector<std::string> kSmallFileLimit = {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\""};

TEST_F(HardeningTest, AWritePastTheFileSizeLimitFailsWithOneErrorLineAndLeavesNoFile) {
  struct Case {
    std::string type, file, message;
  } cases[] = {
      {"pkcs", "smime.p12", "ERROR failed to write PKCS file path=smime.p12 error="},
      {"zip", "smime.zip", "ERROR failed to write zip path=smime.zip error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RunResult r = Smime(c.type, kSmallFileLimit);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> errors = ErrorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_THAT(errors[0], StartsWith(c.message));
    EXPECT_THAT(errors[0], HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(Files(), IsEmpty()) << "no staged file, no output, no password file";
  }
}

// ---- termination signals -----------------------------------------------------------------------

// A FIFO at the password file's path: the writer stages the output file, then waits for a reader
// of the FIFO, and so holds a staged file for as long as the test needs.
TEST_F(HardeningTest, ATerminationSignalRemovesTheStagedFileAndExits128PlusTheSignal) {
  struct sigaction inherited {};
  ::sigaction(SIGINT, nullptr, &inherited);
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    if (sig == SIGINT && inherited.sa_handler == SIG_IGN) {
      // The binary rightly keeps ignoring a signal its parent ignored.
      std::cout << "SIGINT is ignored by this test process; that case is skipped\n";
      continue;
    }
    const std::string fifo = cwd_.path() + "/smime.p12.password";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool staged = false;
    RunResult r = Smime("pkcs", {}, [&](pid_t pid) {
      // The writer registers the staged file before it writes a byte to it.
      staged = WaitFor([&] {
        std::error_code ec;
        for (const std::string& name : Files()) {
          if (name != "smime.p12.password" && fs::file_size(cwd_.path() + "/" + name, ec) > 0 && !ec) return true;
        }
        return false;
      });
      ::kill(pid, sig);
    });
    EXPECT_TRUE(staged) << "no staged file appeared: " << r.err;
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_THAT(ErrorLines(r.err), IsEmpty());
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(Files(), ::testing::ElementsAre("smime.p12.password")) << "only the FIFO stays";
    EXPECT_TRUE(fs::is_fifo(fifo));
    for (const std::string& name : Files()) fs::remove(cwd_.path() + "/" + name);
  }
}

// The plugins' folder of the build: lib/zavrin beside the executable's folder.
const fs::path kPluginDir = fs::path(ZAVRIN_BINARY).parent_path() / ".." / "lib" / "zavrin";
const char* const kPlugins[] = {"zavrin-ca.so", "zavrin-validation.so"};

// ---- no core, not dumpable ---------------------------------------------------------------------

// The owner of the files under /proc/<pid>/: the process's own user while it is dumpable, root
// once it is not. As root the binary runs as nobody (setpriv), so that the owner tells.
TEST_F(HardeningTest, TheWaitingProcessIsNotDumpableAndHasNoCoreLimit) {
  const bool root = ::geteuid() == 0;
  const uid_t runAs = root ? 65534 : ::getuid();
  std::string binary = zavrin_;
  if (root) {
    fs::permissions(cwd_.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(home_.path(), fs::perms::others_exec, fs::perm_options::add);
    // nobody may not reach the build tree (a clone in a folder only root may enter): the binary
    // and its plugins are copied into a tree of their own that anyone may read.
    const std::string tree = cwd_.path() + "/tree";
    fs::create_directories(tree + "/bin");
    fs::create_directories(tree + "/lib/zavrin");
    binary = tree + "/bin/zavrin";
    fs::copy_file(zavrin_, binary);
    for (const char* name : kPlugins) fs::copy_file(kPluginDir / name, tree + "/lib/zavrin/" + name);
  }
  // Standard input is a FIFO this test holds open, so the run waits there for the CSR.
  const std::string fifo = cwd_.path() + "/csr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string user = root ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec " + user + "\"$0\" \"$@\" < '" + fifo + "'",
                                   binary, "gen-cert", "--stdin", "--requester-email", "r@example.test",
                                   "--requester-password", "rp", "--validator-email", "v@example.test",
                                   "--validator-password", "vp", "--validator-totp-seed", "JBSWY3DPEHPK3PXP"};
  std::string limits, status;
  struct stat owner {};
  RunOptions o;
  o.env = env_;
  o.cwd = cwd_.path();
  o.onStarted = [&](pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    // Once the binary runs (not the shell or setpriv before it) and has set its limits.
    WaitFor([&] {
      limits = ReadFile(dir + "/limits");
      return ReadFile(dir + "/comm").starts_with("zavrin") &&
             std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"));
    });
    status = ReadFile(dir + "/status");
    ::stat((dir + "/status").c_str(), &owner);
    ::kill(pid, SIGTERM);
  };
  RunResult r = e2e::Run(argv, o);
  ::close(writer);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size\s+0\s+0\s)"))) << limits;
  EXPECT_TRUE(std::regex_search(status, std::regex("\nUid:\t" + std::to_string(runAs) + "\t"))) << status;
  EXPECT_EQ(owner.st_uid, 0u) << "the process is dumpable";
  EXPECT_EQ(owner.st_gid, 0u);
}

// ---- the executable ----------------------------------------------------------------------------

// The facts of an ELF64 executable that its hardening shows in.
struct ElfFacts {
  bool read = false;
  uint16_t type = ET_NONE;
  bool interpreter = false, relro = false, bindNow = false, pieFlag = false, textRel = false;
  std::vector<std::string> needed;  // the DT_NEEDED names, in order
};

// Reads `size` bytes at `offset` of `in` into `out`; false when the file is shorter.
template <typename T>
bool ReadAt(std::ifstream& in, uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), sizeof out));
}

// Reads only the headers and the dynamic section: a sanitizer build's binary is large.
ElfFacts ReadElf(const std::string& path) {
  ElfFacts f;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return f;
  }
  f.type = eh.e_type;
  std::vector<Elf64_Phdr> headers(eh.e_phnum);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    if (!ReadAt(in, eh.e_phoff + i * eh.e_phentsize, headers[i])) return f;
  }
  // The file offset of a virtual address, through the loadable segment that holds it.
  auto fileOffset = [&](uint64_t address) -> std::optional<uint64_t> {
    for (const Elf64_Phdr& ph : headers) {
      if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address < ph.p_vaddr + ph.p_filesz) {
        return ph.p_offset + (address - ph.p_vaddr);
      }
    }
    return std::nullopt;
  };
  for (const Elf64_Phdr& ph : headers) {
    if (ph.p_type == PT_INTERP) f.interpreter = true;
    if (ph.p_type == PT_GNU_RELRO) f.relro = true;
    if (ph.p_type != PT_DYNAMIC) continue;
    uint64_t strtab = 0;
    std::vector<uint64_t> neededAt;
    for (uint64_t d = 0; d + sizeof(Elf64_Dyn) <= ph.p_filesz; d += sizeof(Elf64_Dyn)) {
      Elf64_Dyn dyn;
      if (!ReadAt(in, ph.p_offset + d, dyn)) return f;
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag == DT_STRTAB) strtab = dyn.d_un.d_ptr;
      if (dyn.d_tag == DT_NEEDED) neededAt.push_back(dyn.d_un.d_val);
      if (dyn.d_tag == DT_BIND_NOW) f.bindNow = true;
      if (dyn.d_tag == DT_TEXTREL || (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_TEXTREL))) f.textRel = true;
      if (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_BIND_NOW)) f.bindNow = true;
      if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_NOW)) f.bindNow = true;
      if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_PIE)) f.pieFlag = true;
    }
    const std::optional<uint64_t> names = fileOffset(strtab);
    if (!neededAt.empty() && !names) return f;
    for (uint64_t at : neededAt) {
      std::string name;
      in.seekg(static_cast<std::streamoff>(*names + at));
      if (!std::getline(in, name, '\0')) return f;
      f.needed.push_back(name);
    }
  }
  f.read = true;
  return f;
}

TEST(Executable, IsPositionIndependentWithFullRelro) {
  const ElfFacts f = ReadElf(ZAVRIN_BINARY);
  ASSERT_TRUE(f.read) << ZAVRIN_BINARY;
  EXPECT_EQ(f.type, ET_DYN) << "not position-independent";
  EXPECT_TRUE(f.interpreter) << "a shared library, not an executable";
  EXPECT_TRUE(f.pieFlag);
  EXPECT_TRUE(f.relro);
  EXPECT_TRUE(f.bindNow);
  EXPECT_FALSE(f.textRel);
}

// What only the commands that need it may load: none of it is linked into the executable, so
// that `--help`, completion and the option checks start with the C++ runtime and the YAML
// libraries alone.
TEST(Executable, LinksNoneOfThePluginsLibraries) {
  const ElfFacts f = ReadElf(ZAVRIN_BINARY);
  ASSERT_TRUE(f.read) << ZAVRIN_BINARY;
  EXPECT_THAT(f.needed, ::testing::Contains(StartsWith("libyaml-cpp.so")))
      << "the dynamic section was misread";
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libxml2", "libzip", "libldns",
                          "libetpan", "libre2", "libsimdjson", "liboath", "libgnutls"}) {
    EXPECT_THAT(f.needed, ::testing::Not(::testing::Contains(StartsWith(std::string(lib) + ".so"))))
        << lib;
  }
}


TEST(Executable, PluginsArePositionIndependentWithFullRelro) {
  for (const char* name : kPlugins) {
    SCOPED_TRACE(name);
    const ElfFacts f = ReadElf((kPluginDir / name).string());
    ASSERT_TRUE(f.read);
    EXPECT_EQ(f.type, ET_DYN);
    EXPECT_FALSE(f.interpreter) << "an executable, not a shared object";
    EXPECT_FALSE(f.textRel) << "code that is not position-independent";
    EXPECT_TRUE(f.relro);
    EXPECT_TRUE(f.bindNow);
  }
}

// ---- the plugins -------------------------------------------------------------------------------

// A copy of the binary in bin/ of a temporary tree, whose lib/zavrin/ holds what each case puts
// there. The working directory and LD_LIBRARY_PATH both offer the real plugins: neither may be
// where the binary looks.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.path() + "/bin");
    fs::create_directories(dir());
    fs::copy_file(ZAVRIN_BINARY, tree_.path() + "/bin/zavrin");
    for (const char* name : kPlugins) fs::create_symlink(fs::canonical(kPluginDir / name), cwd_.path() + "/" + name);
  }
  std::string dir() const { return tree_.path() + "/lib/zavrin"; }
  void Link(const char* name) { fs::create_symlink(fs::canonical(kPluginDir / name), dir() + "/" + name); }

  // org-ids runs with a ZAVRIN_BASE_URL its check refuses, validation with a zones file that
  // does not exist: each stops once its plugins are loaded, with nothing sent.
  RunResult Zavrin(std::vector<std::string> args) {
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}, {"LD_LIBRARY_PATH", cwd_.path()}};
    if (args[0] == "org-ids") o.env["ZAVRIN_BASE_URL"] = "ftp://plugin.test";
    args.insert(args.begin(), tree_.path() + "/bin/zavrin");
    o.cwd = cwd_.path();
    RunResult r = e2e::Run(args, o);
    EXPECT_EQ(r.error, "");
    return r;
  }

  TempDir tree_, cwd_, home_;
};

const std::vector<std::string> kOrgIDs = {"org-ids", "--api-key", "plugin-test-key-0123456789"};
const std::vector<std::string> kValidation = {
    "validation", "--imap-host", "127.0.0.1", "--imap-username", "u", "--imap-password", "p", "-u", "u", "-p",
    "p", "-t", "JBSWY3DPEHPK3PXP", "--email", "v@example.test", "--dns", "no-zones.yaml", "--domains", "a.example"};

// The lines of a run that start with `level`, date and time left out.
std::vector<std::string> Lines(const std::string& err, const std::string& level) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line.compare(20, level.size(), level) == 0) out.push_back(line.substr(20));
  }
  return out;
}

TEST_F(PluginTest, HelpAndTheOptionChecksNeedNoPlugin) {
  RunResult help = Zavrin({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Usage:"));
  RunResult missing = Zavrin({"gen-cert", "--stdin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("required flag(s)"));
  EXPECT_THAT(missing.err, ::testing::Not(HasSubstr("plugin")));
}

TEST_F(PluginTest, AMissingOrBrokenPluginIsOneErrorLineAndStatusOne) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string path;  // the file the ERROR line names
    std::string why;   // part of the reason
  } cases[] = {
      {"CA plugin missing", [] {}, kOrgIDs, "zavrin-ca.so", "No such file"},
      {"CA plugin missing for --version", [] {}, {"--version"}, "zavrin-ca.so", "No such file"},
      {"CA plugin not an ELF file", [&] { std::ofstream(dir() + "/zavrin-ca.so") << "not a shared object\n"; },
       kOrgIDs, "zavrin-ca.so", "zavrin-ca.so"},
      {"CA plugin in place of the validation plugin",
       [&] {
         Link("zavrin-ca.so");
         fs::create_symlink(fs::canonical(kPluginDir / "zavrin-ca.so"), dir() + "/zavrin-validation.so");
       },
       kValidation, "zavrin-validation.so", "no zavrin_validation_plugin"},
      {"validation plugin missing", [&] { Link("zavrin-ca.so"); }, kValidation, "zavrin-validation.so",
       "No such file"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
    c.arrange();
    RunResult r = Zavrin(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // --version still names the version; only the library lines are missing.
    EXPECT_EQ(r.out, c.args[0] == "--version" ? "zavrin version " ZAVRIN_VERSION "\n" : "");
    const std::vector<std::string> errors = Lines(r.err, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_THAT(errors[0], StartsWith("ERROR Failed to load plugin path=" + dir() + "/" + c.path + " error="));
    EXPECT_THAT(errors[0], HasSubstr(c.why));
  }
}

TEST_F(PluginTest, TheCommandsRunOnceTheirPluginsArePresent) {
  Link("zavrin-ca.so");
  RunResult orgIDs = Zavrin(kOrgIDs);
  EXPECT_EQ(orgIDs.status, 1);
  EXPECT_THAT(Lines(orgIDs.err, "ERROR"), ::testing::ElementsAre(StartsWith("ERROR Invalid ZAVRIN_BASE_URL")));
  RunResult version = Zavrin({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("\nlibcurl "));
  Link("zavrin-validation.so");
  RunResult validation = Zavrin(kValidation);
  EXPECT_EQ(validation.status, 1);
  EXPECT_THAT(Lines(validation.err, "ERROR"),
              ::testing::ElementsAre(StartsWith("ERROR Failed to create dns provider")));
}

}  // namespace
}  // namespace zavrin::e2e
