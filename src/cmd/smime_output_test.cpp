#include "cmd/smime_output.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/smime_test_lines.h"
#include "support/log_capture.h"

namespace zavrin::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testlog::Lines;

// Records every file staged and committed; `failStage` / `failCommit` name paths that fail.
class FakeFiles : public OutputFiles {
 public:
  struct Written {
    std::string bytes;
    mode_t mode;
  };
  std::map<std::string, Written> committed;
  std::vector<std::string> failStage, failCommit;

  Result<std::unique_ptr<StagedFile>> Stage(const std::string& path, std::string_view bytes,
                                            mode_t mode) override {
    if (contains(failStage, path)) return Error("open " + path + ": injected");
    return std::unique_ptr<StagedFile>(new Staged(*this, path, Written{std::string(bytes), mode}));
  }

 private:
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  struct Staged : StagedFile {
    Staged(FakeFiles& f, std::string p, Written w) : files(f), path(std::move(p)), written(std::move(w)) {}
    Result<void> Commit() override {
      if (contains(files.failCommit, path)) return Error("rename " + path + ": injected");
      files.committed[path] = written;
      return Ok{};
    }
    FakeFiles& files;
    std::string path;
    Written written;
  };
};

struct Outcome {
  int status;
  std::string out;
  std::vector<std::string> log;
};

class SmimeOutputTest : public ::testing::Test {
 protected:
  Outcome Write(const SmimeMaterial& m, std::string type, std::string path = "", std::string password = "") {
    testsupport::LogCapture capture;
    std::string out;
    SmimeOutputSeams seams{files, [&](std::string_view t) -> Result<void> {
                             out.append(t);
                             return Ok{};
                           }};
    if (buildZip) seams.buildZip = buildZip;
    int status = handleSmimeOutput(m, {std::move(type), std::move(path)}, password, seams);
    return {status, out, Lines(capture.Text())};
  }
  FakeFiles files;
  std::function<Result<std::string>(std::string_view, std::string_view)> buildZip;
};

// The single entry of an archive: its name and content.
std::pair<std::string, std::string> OnlyEntry(const std::string& archive) {
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive";
    return {};
  }
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  zip_stat_index(za, 0, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  std::string content(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  EXPECT_EQ(zip_fread(f, content.data(), content.size()), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  std::string name = st.name;
  zip_discard(za);
  return {name, content};
}

unsigned LE16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
unsigned long LE32(const std::string& s, size_t at) {
  return LE16(s, at) | static_cast<unsigned long>(LE16(s, at + 2)) << 16;
}

TEST_F(SmimeOutputTest, PemWritesTheTextsAsTheyStand) {
  Outcome r = Write({.certificate = "CERT-A"}, " PEM ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "CERT-A");
  EXPECT_THAT(r.log, IsEmpty());

  r = Write({.certificate = "CERT\n", .privateKey = "KEY\n"}, "pem", "", "generated-password");
  EXPECT_EQ(r.out, "CERT\nKEY\n");
  EXPECT_THAT(files.committed, IsEmpty()) << "pem writes no file, not even the password file";

  r = Write({}, "pem");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(SmimeOutputTest, PkcsChoosesMaterialNameAndMode) {
  struct Case {
    const char* what;
    SmimeMaterial material;
    std::string path;
    std::string wantPath;
    std::string wantBytes;
    mode_t wantMode;
  };
  const Case cases[] = {
      {"PKCS#12 preferred to PKCS#7", {.pkcs7 = "P7", .pkcs12 = "UDEy\r\nYnl0ZXM="}, "", "smime.p12", "P12bytes", 0600},
      {"PKCS#7 text unchanged", {.pkcs7 = "-----BEGIN PKCS7-----\n"}, "", "smime.p7b", "-----BEGIN PKCS7-----\n", 0644},
      {"archive bytes first", {.pkcs12 = "QQ==", .pkcsBytes = "RAW", .pkcsExtension = ".p7b"}, "", "smime.p7b", "RAW", 0644},
      {"path trimmed", {.pkcsBytes = "RAW", .pkcsExtension = ".p12"}, " out/cert.p12 \t", "out/cert.p12", "RAW", 0600},
  };
  for (const Case& c : cases) {
    files.committed.clear();
    Outcome r = Write(c.material, "pkcs", c.path);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, c.wantPath + "\n") << c.what;
    EXPECT_THAT(r.log, ElementsAre("INFO Wrote PKCS file path=" + c.wantPath)) << c.what;
    ASSERT_EQ(files.committed.count(c.wantPath), 1u) << c.what;
    EXPECT_EQ(files.committed[c.wantPath].bytes, c.wantBytes) << c.what;
    EXPECT_EQ(files.committed[c.wantPath].mode, c.wantMode) << c.what;
  }
}

TEST_F(SmimeOutputTest, ZipWritesTheCAArchiveOrBuildsOne) {
  Outcome r = Write({.pkcs12 = "QQ==", .zipBytes = "PK-from-the-CA"}, "Zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "smime.zip\n");
  EXPECT_THAT(r.log, ElementsAre("INFO Wrote S/MIME ZIP path=smime.zip"));
  EXPECT_EQ(files.committed["smime.zip"].bytes, "PK-from-the-CA");
  EXPECT_EQ(files.committed["smime.zip"].mode, 0600u);

  r = Write({.pkcs7 = "P7 text"}, "zip", "bundle.zip");
  EXPECT_EQ(r.status, 0);
  auto [name, content] = OnlyEntry(files.committed["bundle.zip"].bytes);
  EXPECT_EQ(name, "smime.p7b");
  EXPECT_EQ(content, "P7 text");
}

TEST_F(SmimeOutputTest, GeneratedPasswordGoesToAFileBesideTheOutput) {
  Outcome r = Write({.pkcs12 = "QQ=="}, "pkcs", "", "s3cret-generated");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "smime.p12\n");
  EXPECT_THAT(r.log, ElementsAre("INFO Wrote PKCS file path=smime.p12",
                                 "INFO Wrote pickup password file path=smime.p12.password"));
  EXPECT_EQ(files.committed["smime.p12.password"].bytes, "s3cret-generated\n");
  EXPECT_EQ(files.committed["smime.p12.password"].mode, 0600u);

  files.committed.clear();
  r = Write({.zipBytes = "PK"}, "zip", "out.zip", "s3cret-generated");
  EXPECT_EQ(files.committed.count("out.zip.password"), 1u);
}

TEST_F(SmimeOutputTest, FailuresWriteOneErrorLineAndNothingElse) {
  struct Case {
    const char* what;
    SmimeMaterial material;
    std::string type;
    std::vector<std::string> failStage, failCommit;
    std::string wantLine;
  };
  const Case cases[] = {
      {"type", {.certificate = "C"}, " der ", {}, {}, "ERROR invalid output type; use pem, pkcs, or zip output-type=\" der \""},
      {"type plain", {.certificate = "C"}, "der", {}, {}, "ERROR invalid output type; use pem, pkcs, or zip output-type=der"},
      {"bad base64", {.pkcs12 = "QQ=x"}, "pkcs", {}, {}, "ERROR failed to decode pkcs12 data error=\"illegal base64 data at input byte 3\""},
      {"nothing for pkcs", {.certificate = "C"}, "pkcs", {}, {}, "ERROR no PKCS data available for output"},
      {"empty CA archive", {}, "zip", {}, {}, "ERROR no PKCS data available for output"},
      {"pkcs stage", {.pkcs7 = "P7"}, "pkcs", {"smime.p7b"}, {}, "ERROR failed to write PKCS file path=smime.p7b error=\"open smime.p7b: injected\""},
      {"pkcs rename", {.pkcs7 = "P7"}, "pkcs", {}, {"smime.p7b"}, "ERROR failed to write PKCS file path=smime.p7b error=\"rename smime.p7b: injected\""},
      {"zip stage", {.zipBytes = "PK"}, "zip", {"smime.zip"}, {}, "ERROR failed to write zip path=smime.zip error=\"open smime.zip: injected\""},
      {"password stage", {.zipBytes = "PK"}, "zip", {"smime.zip.password"}, {}, "ERROR failed to write pickup password file path=smime.zip.password error=\"open smime.zip.password: injected\""},
  };
  for (const Case& c : cases) {
    files.committed.clear();
    files.failStage = c.failStage;
    files.failCommit = c.failCommit;
    Outcome r = Write(c.material, c.type, "", "generated-pw");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_THAT(r.log, ElementsAre(c.wantLine)) << c.what;
    EXPECT_THAT(files.committed, IsEmpty()) << c.what << ": a failed run replaces no file";
  }
}

TEST_F(SmimeOutputTest, ArchiveFailuresNameTheirStage) {
  for (auto [stage, line] : {std::pair{ZipStage::kCreateEntry, "ERROR failed to create zip entry error=boom"},
                             std::pair{ZipStage::kWriteEntry, "ERROR failed to write zip entry error=boom"},
                             std::pair{ZipStage::kFinalise, "ERROR failed to finalise zip error=boom"}}) {
    buildZip = [stage = stage](std::string_view, std::string_view) -> Result<std::string> {
      return Error("boom").WithDetail(stage);
    };
    Outcome r = Write({.pkcs7 = "P7"}, "zip");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.log, ElementsAre(line));
    EXPECT_THAT(files.committed, IsEmpty());
  }
}

TEST(SingleEntryZip, HoldsOneDeflateEntryWithoutTimeCommentExtrasOrAttributes) {
  const std::string content(5000, 'x');
  auto built = BuildSingleEntryZip("smime.p12", content);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const std::string& z = *built;
  EXPECT_EQ(OnlyEntry(z), std::make_pair(std::string("smime.p12"), content));

  // Local file header (APPNOTE 4.3.7).
  ASSERT_EQ(LE32(z, 0), 0x04034b50ul);
  EXPECT_EQ(LE16(z, 6) & 0x0008u, 0u) << "no data descriptor";
  EXPECT_EQ(LE16(z, 8), 8u) << "Deflate";
  EXPECT_EQ(LE32(z, 10), 0ul) << "DOS time and date";
  EXPECT_EQ(LE16(z, 28), 0u) << "extra field length";
  // End of central directory record: no comment, then the central directory header (4.3.12).
  const size_t end = z.size() - 22;
  ASSERT_EQ(LE32(z, end), 0x06054b50ul);
  EXPECT_EQ(LE16(z, end + 20), 0u) << "archive comment length";
  const size_t central = LE32(z, end + 16);
  ASSERT_EQ(LE32(z, central), 0x02014b50ul);
  EXPECT_EQ(LE16(z, central + 10), 8u);
  EXPECT_EQ(LE32(z, central + 12), 0ul) << "DOS time and date";
  EXPECT_EQ(LE16(z, central + 30), 0u) << "extra field length";
  EXPECT_EQ(LE16(z, central + 32), 0u) << "file comment length";
  EXPECT_EQ(LE16(z, central + 36), 0u) << "internal attributes";
  EXPECT_EQ(LE32(z, central + 38), 0ul) << "external attributes";
}

// ---- the disk ------------------------------------------------------------------------------

class DiskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavrin-smime-out-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(dir);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // The names in the directory, staged leftovers included.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<void> WriteWhole(const std::string& path, std::string_view bytes, mode_t mode) {
    auto staged = disk->Stage(path, bytes, mode);
    if (!staged) return std::move(staged).error();
    return (*staged)->Commit();
  }

  std::string dir;
  mode_t oldMask = 0;
  std::unique_ptr<OutputFiles> disk = NewDiskOutputFiles();
};

TEST_F(DiskFilesTest, NewFilesTakeTheModeLessTheUmask) {
  ASSERT_TRUE(WriteWhole(dir + "/a.p12", "key", 0600).ok());
  ASSERT_TRUE(WriteWhole(dir + "/a.p7b", "certs", 0644).ok());
  ::umask(027);
  ASSERT_TRUE(WriteWhole(dir + "/b.p7b", "certs", 0644).ok());
  EXPECT_EQ(Mode(dir + "/a.p12"), 0600u);
  EXPECT_EQ(Mode(dir + "/a.p7b"), 0644u);
  EXPECT_EQ(Mode(dir + "/b.p7b"), 0640u);
  EXPECT_EQ(Read(dir + "/a.p12"), "key");
  EXPECT_THAT(Names(), ElementsAre("a.p12", "a.p7b", "b.p7b"));
}

TEST_F(DiskFilesTest, AnExistingFileIsReplacedWholeAndKeepsItsMode) {
  const std::string path = dir + "/out.zip";
  std::ofstream(path) << "old content, longer than the new";
  ::chmod(path.c_str(), 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);

  auto staged = disk->Stage(path, "new", 0600);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(Read(path), "old content, longer than the new") << "nothing visible before the commit";
  ASSERT_TRUE((*staged)->Commit().ok());
  staged->reset();

  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_THAT(Names(), ElementsAre("out.zip"));
}

TEST_F(DiskFilesTest, AnUncommittedFileDisappearsAndTheOldOneStays) {
  const std::string path = dir + "/smime.p12";
  std::ofstream(path) << "earlier";
  { auto staged = disk->Stage(path, "later", 0600); ASSERT_TRUE(staged.ok()); }
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_THAT(Names(), ElementsAre("smime.p12"));
}

TEST_F(DiskFilesTest, FailuresNameThePath) {
  auto missing = WriteWhole(dir + "/missing/cert.p12", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/missing/cert.p12: No such file or directory");
  auto directory = WriteWhole(dir, "x", 0600);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "open " + dir + ": Is a directory");
  EXPECT_THAT(Names(), IsEmpty());
}

// The writer over the real disk: when the password file cannot be written, the output that was
// already written in full does not replace the earlier one either.
TEST_F(DiskFilesTest, APasswordFileThatCannotBeWrittenLeavesTheEarlierOutput) {
  const std::string path = dir + "/smime.p12";
  std::ofstream(path) << "earlier";
  fs::create_directory(path + ".password");
  testsupport::LogCapture capture;
  SmimeOutputSeams seams{*disk, [](std::string_view) -> Result<void> { return Ok{}; }};
  EXPECT_EQ(handleSmimeOutput({.pkcs12 = "QQ=="}, {"pkcs", path}, "generated-pw", seams), 1);
  EXPECT_EQ(Read(path), "earlier");
  EXPECT_THAT(Names(), ElementsAre("smime.p12", "smime.p12.password"));
  EXPECT_THAT(Lines(capture.Text()),
              ElementsAre("ERROR failed to write pickup password file path=" + path +
                          ".password error=\"open " + path + ".password: Is a directory\""));
}

}  // namespace
}  // namespace zavrin::cmd
