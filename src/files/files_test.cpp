#include "files/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zavrin::files {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zavrin-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadRegularFile, ReadsWholeFilesWithinTheLimit) {
  TempDir dir;
  EXPECT_EQ(ReadRegularFile(dir.Write("a", "key: value\n")).value(), "key: value\n");
  EXPECT_EQ(ReadRegularFile(dir.Write("empty", "")).value(), "");
  EXPECT_EQ(ReadRegularFile(dir.Write("four", "abcd"), 4).value(), "abcd");
}

// None of these may block or grow: each fails at once with a text that names the path.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.path() + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string big = dir.Write("big", std::string(kMaxFileBytes + 1, 'x'));
  std::filesystem::create_symlink("/dev/zero", dir.path() + "/zero-link");

  struct Case {
    std::string path;
    size_t max;
    std::string error;
  } cases[] = {
      {fifo, kMaxFileBytes, fifo + " is not a regular file"},
      {socketPath, kMaxFileBytes, socketPath + " is not a regular file"},
      {"/dev/zero", kMaxFileBytes, "/dev/zero is not a regular file"},
      {dir.path() + "/zero-link", kMaxFileBytes, dir.path() + "/zero-link is not a regular file"},
      {dir.path(), kMaxFileBytes, dir.path() + " is not a regular file"},
      {big, kMaxFileBytes, big + " is larger than 1048576 bytes"},
      {dir.Write("five", "abcde"), 4, dir.path() + "/five is larger than 4 bytes"},
      {dir.path() + "/missing", kMaxFileBytes,
       "open " + dir.path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadRegularFile(c.path, c.max);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  ::close(fd);
}

// "a" refers to 9 "b"s of 9 "c"s ...: nine levels stand for 9^9 (387 million) scalars.
std::string aliasBomb() {
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 9; ++j) doc += ", " + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(LoadYAMLFile, ReadsDocumentsWithAliasesWithinTheBound) {
  TempDir dir;
  auto doc = LoadYAMLFile(dir.Write("ok.yaml",
                                    "base: &b {user: alice, Host: a, host: b}\n"
                                    "copy: *b\n"
                                    "list: [*b, *b]\n"
                                    "~: null key once\n"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ((*doc)["copy"]["user"].as<std::string>(), "alice");
  // A quoted scalar may go on over lines indented below its key.
  auto folded = LoadYAMLFile(dir.Write("folded.yaml", "a: \"x\n  y\"\nb: 'it''s'\n"));
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ((*folded)["a"].as<std::string>(), "x y");
  EXPECT_EQ((*folded)["b"].as<std::string>(), "it's");
  EXPECT_EQ((*doc)["list"][1]["host"].as<std::string>(), "b");
}

// A list of `copies` copies of a 999-node list (itself and 998 scalars), plus `extra` scalars:
// 1 + 999 * copies + extra nodes with every alias followed.
std::string repeatedList(int copies, int extra) {
  std::string inner = "[x";
  for (int i = 1; i < 998; ++i) inner += ", x";
  std::string doc = "[&a " + inner + "]";
  for (int i = 1; i < copies; ++i) doc += ", *a";
  for (int i = 0; i < extra; ++i) doc += ", y";
  return doc + "]\n";
}

TEST(LoadYAMLFile, NodeBoundIsInclusive) {
  TempDir dir;
  auto at = LoadYAMLFile(dir.Write("at.yaml", repeatedList(1001, 0)));  // 1,000,000 nodes
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->size(), 1001u);
  EXPECT_EQ((*at)[1000][997].as<std::string>(), "x");
  auto over = LoadYAMLFile(dir.Write("over.yaml", repeatedList(1001, 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_THAT(over.error().message(), HasSubstr("expands to more than 1000000 nodes"));
}

TEST(LoadYAMLFile, RefusesBadDocuments) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "While parsing PATH: "
  } cases[] = {
      {"syntax", "key: [unterminated\n", "flow sequence without a closing bracket at line 2, column 1"},
      // A quoted scalar left open: what follows must not become part of its text.
      {"double quote never closed, more keys after", "requester_email: \"a@b\nvalidator_email: v\nquick: true\n",
       "wrongly indented double-quoted scalar at line 1, column 18"},
      {"single quote never closed, more keys after", "requester_email: 'a@b\nvalidator_email: v\n",
       "wrongly indented single-quoted scalar at line 1, column 18"},
      {"double quote never closed at the end", "requester_email: \"a@b\n",
       "double-quoted scalar without closing quote"},
      {"closed by a later key's quote", "a: \"x\nb: y\nc: \"\n", "wrongly indented double-quoted scalar"},
      {"alias bomb", aliasBomb(), "the document expands to more than 1000000 nodes"},
      {"long text repeated", "a: &a " + std::string(600000, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n",
       "the document expands to more than 16777216 bytes of text"},
      {"alias inside the node it names", "a: &a [x, *a]\n",
       "the alias at line 1, column 11 stands inside the node it names"},
      // Each alias would stand for the whole list again, eight times at every level.
      {"aliases inside the node they name", "a: &a [*a, *a, *a, *a, *a, *a, *a, *a]\n",
       "the alias at line 1, column 8 stands inside the node it names"},
      {"top-level key twice", "requester_email: a\nother: x\nrequester_email: b\n",
       "duplicate key \"requester_email\" at line 3, column 1"},
      {"nested key twice", "zones:\n  example.test:\n    server: a\n    server: b\n",
       "duplicate key \"server\" at line 4, column 5"},
      {"key twice in a mapping inside a list", "zones:\n  - {name: a, name: b}\n",
       "duplicate key \"name\" at line 2"},
      {"quoted and plain spelling", "a: 1\n\"a\": 2\n", "duplicate key \"a\""},
      {"null key twice", "~: 1\nnull: 2\n", "duplicate key null"},
      // libfyaml would loop for ever on this one (found by fuzzing).
      {"NUL inside a directive", std::string("%\x0f\0\0\0\0\0\0\xfe\0\x0b", 11),
       "control character U+000F at line 1, column 2"},
      {"escape character in a value", "a: b\nc: \x1b[31m\n", "control character U+001B at line 2, column 4"},
      {"bytes that are no UTF-8 inside a directive", "% " + std::string(36, '\xff') + "zon",
       "invalid UTF-8 at line 1, column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("doc.yaml", c.text);
    auto r = LoadYAMLFile(path);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("While parsing " + path + ": "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // Reading fails as ReadRegularFile does, before any parsing.
  auto fifo = LoadYAMLFile("/dev/zero");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "/dev/zero is not a regular file");
}

}  // namespace
}  // namespace zavrin::files
