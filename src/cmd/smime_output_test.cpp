/*
 * Exercises the output writer on two levels. The SmimeOutputTest cases call handleSmimeOutput with
 * an in-memory OutputFiles, so they can check the exit status, the printed path, the log lines and
 * the order of file events, and can make a chosen path fail. The DiskFilesTest cases run the real
 * disk implementation inside a temporary directory of their own and check modes, owners, inode
 * numbers and leftover names; an unchanged inode means written in place, a new one means replaced
 * by rename. Several of them create a device node, change owners or switch user, so they need
 * root. In between, the built ZIP archive is checked byte by byte at fixed header offsets.
 */
#include "cmd/smime_output.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// Records every file staged and committed, and the order of locks, commits and removals in
// `events`; `failStage` / `failCommit` / `failRemove` / `failLock` name paths that fail.
class FakeFiles : public OutputFiles {
 public:
  // What Stage was given. It travels inside the Staged object and reaches `committed` only through
  // Commit.
  struct Written {
    std::string bytes;
    mode_t mode;
  };
  // Stands for the disk: path as the writer passed it, mapped to the last committed content. It
  // lives as long as the fixture, so a test that calls Write repeatedly clears it whenever an
  // earlier run could satisfy a later check.
  std::map<std::string, Written> committed;
  std::vector<std::string> events;
  // Paths are compared as whole strings, so failing "smime.zip" does not fail
  // "smime.zip.password".
  std::vector<std::string> failStage, failCommit, failRemove, failLock;

  // A refused lock leaves no event; a granted one leaves "lock" now and "unlock" when the returned
  // Held is destroyed.
  Result<std::unique_ptr<OutputLock>> Lock(const std::string& path) override {
    if (contains(failLock, path)) return Error("lock " + path + ": injected");
    events.push_back("lock " + path);
    return std::unique_ptr<OutputLock>(new Held(*this, path));
  }
  // Staging adds nothing to `events` or `committed`, so a file that was staged and then dropped is
  // invisible to the tests, as it should be on disk.
  Result<std::unique_ptr<StagedFile>> Stage(const std::string& path, std::string_view bytes,
                                            mode_t mode) override {
    if (contains(failStage, path)) return Error("open " + path + ": injected");
    return std::unique_ptr<StagedFile>(new Staged(*this, path, Written{std::string(bytes), mode}));
  }
  // The event is recorded even when nothing was stored under `path`; erasing an absent key does
  // nothing, which matches the rule that removing a missing file succeeds.
  Result<void> Remove(const std::string& path) override {
    if (contains(failRemove, path)) return Error("remove " + path + ": injected");
    events.push_back("remove " + path);
    committed.erase(path);
    return Ok{};
  }

 private:
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // The destructor is the unlock, so the position of "unlock" in `events` shows exactly when the
  // writer let go. It refers back to the fake, which must therefore outlive it.
  struct Held : OutputLock {
    Held(FakeFiles& f, std::string p) : files(f), path(std::move(p)) {}
    ~Held() override { files.events.push_back("unlock " + path); }
    FakeFiles& files;
    std::string path;
  };
  // Commit tests for the injected failure before it touches the map, so a failed commit leaves the
  // earlier content of that path in place.
  struct Staged : StagedFile {
    Staged(FakeFiles& f, std::string p, Written w) : files(f), path(std::move(p)), written(std::move(w)) {}
    Result<void> Commit() override {
      if (contains(files.failCommit, path)) return Error("rename " + path + ": injected");
      files.committed[path] = written;
      files.events.push_back("commit " + path);
      return Ok{};
    }
    FakeFiles& files;
    std::string path;
    Written written;
  };
};

// A ZIP archive as the CA sends one.
const std::string& CAArchive() {
  // Built on the first call and then shared, so tests can compare the committed bytes with the
  // very string they passed in.
  static const std::string archive = *BuildSingleEntryZip("certificate.p12", "P12 of the CA");
  return archive;
}

// What one run of the writer leaves behind apart from files: exit status, standard output and log
// lines.
struct Outcome {
  int status;
  std::string out;
  std::vector<std::string> log;
};

class SmimeOutputTest : public ::testing::Test {
 protected:
  // Runs the writer once with fresh output and log capture, so `out` and `log` describe this call
  // alone. `files` is shared by all calls in the same test.
  Outcome Write(const SmimeMaterial& m, std::string type, std::string path = "", std::string password = "") {
    testsupport::LogCapture capture;
    std::string out;
    SmimeOutputSeams seams{files, [&](std::string_view t) -> Result<void> {
                             out.append(t);
                             return Ok{};
                           }};
    // An empty function means no override: the seam then keeps its default, BuildSingleEntryZip,
    // and the test gets a real archive.
    if (buildZip) seams.buildZip = buildZip;
    int status = handleSmimeOutput(m, {std::move(type), std::move(path)}, password, seams);
    return {status, out, Lines(capture.Text())};
  }
  FakeFiles files;
  std::function<Result<std::string>(std::string_view, std::string_view)> buildZip;
};

// The single entry of an archive: its name and content.
std::pair<std::string, std::string> OnlyEntry(const std::string& archive) {
  // The zero passed with the buffer leaves its memory with `archive`, which must stay alive until
  // zip_discard.
  zip_error_t error;
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    // libzip takes over the source only when the open succeeds, so it is freed by hand here and by
    // zip_discard on the normal path.
    zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive";
    return {};
  }
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  zip_stat_index(za, 0, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // The size from the directory is the uncompressed one; the read below must fill it completely,
  // which also proves that the entry inflates.
  std::string content(st.size, '\0');
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  EXPECT_EQ(zip_fread(f, content.data(), content.size()), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  // Copied before zip_discard, because st.name points into memory owned by the open archive.
  std::string name = st.name;
  zip_discard(za);
  return {name, content};
}

// ZIP numbers are little-endian: bytes 50 4b give 0x4b50. The casts to unsigned char keep a byte
// of 0x80 or more from being sign-extended into the upper bits.
unsigned LE16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// Joins two halves, low one first: 50 4b 03 04 gives 0x4b50 and 0x0403, together 0x04034b50.
unsigned long LE32(const std::string& s, size_t at) {
  return LE16(s, at) | static_cast<unsigned long>(LE16(s, at + 2)) << 16;
}

// The type " PEM " also shows that the option is trimmed and lowered before it is compared, and
// "CERT-A" that no newline is added to a text without one.
TEST_F(SmimeOutputTest, PemWritesTheTextsAsTheyStand) {
  Outcome r = Write({.certificate = "CERT-A"}, " PEM ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "CERT-A");
  EXPECT_THAT(r.log, IsEmpty());

  // Certificate first, then key: the order is fixed by the loop in writePem.
  r = Write({.certificate = "CERT\n", .privateKey = "KEY\n"}, "pem", "", "generated-password");
  EXPECT_EQ(r.out, "CERT\nKEY\n");
  EXPECT_THAT(files.committed, IsEmpty()) << "pem writes no file, not even the password file";

  // Empty material is no error for pem, unlike pkcs and zip, which fail when they find nothing to
  // write.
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
  // The first Base64 text decodes to "P12" and "bytes" across a line break, so the decoder must
  // skip CR and LF. In the third case the raw archive bytes win and the "QQ==" beside them is
  // never decoded. The mode follows the extension: 0644 for ".p7b", 0600 otherwise.
  const Case cases[] = {
      {"PKCS#12 preferred to PKCS#7", {.pkcs7 = "P7", .pkcs12 = "UDEy\r\nYnl0ZXM="}, "", "smime.p12", "P12bytes", 0600},
      {"PKCS#7 text unchanged", {.pkcs7 = "-----BEGIN PKCS7-----\n"}, "", "smime.p7b", "-----BEGIN PKCS7-----\n", 0644},
      {"archive bytes first", {.pkcs12 = "QQ==", .pkcsBytes = "RAW", .pkcsExtension = ".p7b"}, "", "smime.p7b", "RAW", 0644},
      {"path trimmed", {.pkcsBytes = "RAW", .pkcsExtension = ".p12"}, " out/cert.p12 \t", "out/cert.p12", "RAW", 0600},
  };
  for (const Case& c : cases) {
    // Two cases write smime.p7b; without the clear, the earlier file could hide that the later one
    // was not written.
    files.committed.clear();
    Outcome r = Write(c.material, "pkcs", c.path);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, c.wantPath + "\n") << c.what;
    EXPECT_THAT(r.log, ElementsAre("INFO Wrote PKCS file path=" + c.wantPath)) << c.what;
    // Must stop the test here: the lookups below use operator[], which would insert an empty entry
    // for a missing path.
    ASSERT_EQ(files.committed.count(c.wantPath), 1u) << c.what;
    EXPECT_EQ(files.committed[c.wantPath].bytes, c.wantBytes) << c.what;
    EXPECT_EQ(files.committed[c.wantPath].mode, c.wantMode) << c.what;
  }
}

// The CA's archive takes precedence over the PKCS#12 text and is stored byte for byte, not
// repacked.
TEST_F(SmimeOutputTest, ZipWritesTheCAArchiveOrBuildsOne) {
  Outcome r = Write({.pkcs12 = "QQ==", .zipBytes = CAArchive()}, "Zip");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "smime.zip\n");
  EXPECT_THAT(r.log, ElementsAre("INFO Wrote S/MIME ZIP path=smime.zip"));
  EXPECT_EQ(files.committed["smime.zip"].bytes, CAArchive());
  EXPECT_EQ(files.committed["smime.zip"].mode, 0600u);

  // With no archive the PKCS material is wrapped in a new one, and its entry is named "smime" plus
  // the extension of the material, whatever the output path is.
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
  // The newline is added by the writer; it is not part of the password.
  EXPECT_EQ(files.committed["smime.p12.password"].bytes, "s3cret-generated\n");
  EXPECT_EQ(files.committed["smime.p12.password"].mode, 0600u);

  // Drops the files of the pkcs run, so that the count below speaks for the zip run alone.
  files.committed.clear();
  r = Write({.zipBytes = CAArchive()}, "zip", "out.zip", "s3cret-generated");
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
  // The log carries the output type as the user gave it, blanks included, although the comparison
  // used the trimmed form. "QQ=x" breaks at index 3, where a second padding character had to
  // follow. Empty material with type zip falls through to resolvePKCSData and so reports missing
  // PKCS data.
  const Case cases[] = {
      {"type", {.certificate = "C"}, " der ", {}, {}, "ERROR invalid output type; use pem, pkcs, or zip output-type=\" der \""},
      {"type plain", {.certificate = "C"}, "der", {}, {}, "ERROR invalid output type; use pem, pkcs, or zip output-type=der"},
      {"bad base64", {.pkcs12 = "QQ=x"}, "pkcs", {}, {}, "ERROR failed to decode pkcs12 data error=\"illegal base64 data at input byte 3\""},
      {"nothing for pkcs", {.certificate = "C"}, "pkcs", {}, {}, "ERROR no PKCS data available for output"},
      {"empty CA archive", {}, "zip", {}, {}, "ERROR no PKCS data available for output"},
      {"pkcs stage", {.pkcs7 = "P7"}, "pkcs", {"smime.p7b"}, {}, "ERROR failed to write PKCS file path=smime.p7b error=\"open smime.p7b: injected\""},
      {"pkcs rename", {.pkcs7 = "P7"}, "pkcs", {}, {"smime.p7b"}, "ERROR failed to write PKCS file path=smime.p7b error=\"rename smime.p7b: injected\""},
      {"zip stage", {.zipBytes = CAArchive()}, "zip", {"smime.zip"}, {}, "ERROR failed to write zip path=smime.zip error=\"open smime.zip: injected\""},
      {"password stage", {.zipBytes = CAArchive()}, "zip", {"smime.zip.password"}, {}, "ERROR failed to write pickup password file path=smime.zip.password error=\"open smime.zip.password: injected\""},
  };
  for (const Case& c : cases) {
    files.committed.clear();
    // Both lists are replaced in each round, so an injected failure does not carry over to the
    // next case.
    files.failStage = c.failStage;
    files.failCommit = c.failCommit;
    // A password is passed in every case, so the password file's own stage step is reached and can
    // fail too.
    Outcome r = Write(c.material, c.type, "", "generated-pw");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_THAT(r.log, ElementsAre(c.wantLine)) << c.what;
    // In the password stage case the output is already staged but not committed, and in the rename
    // case the output's commit comes before the password's; either way neither file appears.
    EXPECT_THAT(files.committed, IsEmpty()) << c.what << ": a failed run replaces no file";
  }
}

TEST_F(SmimeOutputTest, ArchiveFailuresNameTheirStage) {
  for (auto [stage, line] : {std::pair{ZipStage::kCreateEntry, "ERROR failed to create zip entry error=boom"},
                             std::pair{ZipStage::kWriteEntry, "ERROR failed to write zip entry error=boom"},
                             std::pair{ZipStage::kFinalise, "ERROR failed to finalise zip error=boom"}}) {
    // The stage is copied into the function, because `buildZip` is a fixture member and outlives
    // this round of the loop. The writer gets the stage back with Find and picks the message from
    // it; kFinalise is covered by the default message.
    buildZip = [stage = stage](std::string_view, std::string_view) -> Result<std::string> {
      return Error("boom").WithDetail(stage);
    };
    Outcome r = Write({.pkcs7 = "P7"}, "zip");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.log, ElementsAre(line));
    EXPECT_THAT(files.committed, IsEmpty());
  }
}

// An answer that is no archive (the CA's sign-in page) is not saved as one.
TEST_F(SmimeOutputTest, ZipRefusesAnAnswerThatIsNoArchive) {
  // The second answer starts with the signature of a local file header but has no central
  // directory, so looking at the first bytes would not be enough. PKCS#7 text is present in both
  // rounds and must not be used as a fallback.
  for (const char* answer : {"<!DOCTYPE html><html><body>Sign in</body></html>", "PK\x03\x04 cut short"}) {
    files.events.clear();
    Outcome r = Write({.pkcs7 = "P7", .zipBytes = answer}, "zip", "", "generated-pw");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.log, ElementsAre("ERROR failed to write zip path=smime.zip "
                                   "error=\"the answer is not a zip archive: Not a zip archive\""));
    // Not even a lock: the archive is checked before writeOutputFile is entered.
    EXPECT_THAT(files.events, IsEmpty());
  }
}

// The lock covers the file and its password file; a run without a password file of its own
// removes the one an earlier run left.
TEST_F(SmimeOutputTest, TheLockSpansBothFilesAndAStalePasswordFileGoes) {
  Outcome r = Write({.pkcs12 = "QQ=="}, "pkcs", "a.p12", "generated-pw");
  EXPECT_EQ(r.status, 0);
  // Both commits fall between lock and unlock, so a second run on the same path cannot slip its
  // own file in between them.
  EXPECT_THAT(files.events, ElementsAre("lock a.p12", "commit a.p12", "commit a.p12.password", "unlock a.p12"));

  files.events.clear();
  r = Write({.pkcs12 = "QQ=="}, "pkcs", "a.p12");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(files.events, ElementsAre("lock a.p12", "commit a.p12", "remove a.p12.password", "unlock a.p12"));
  EXPECT_THAT(r.log, ElementsAre("INFO Wrote PKCS file path=a.p12"));
  EXPECT_EQ(files.committed.count("a.p12.password"), 0u);

  // Removal comes after the output's commit, so this run fails with the new a.p12 in place; the
  // path is not printed and no INFO line appears.
  files.failRemove = {"a.p12.password"};
  r = Write({.pkcs7 = "P7"}, "pkcs", "a.p12");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.log, ElementsAre("ERROR failed to remove stale pickup password file path=a.p12.password "
                                 "error=\"remove a.p12.password: injected\""));

  // Clears the events of the failed run above, so that the empty list below proves that nothing
  // happened after the lock was refused.
  files.events.clear();
  files.failLock = {"smime.zip"};
  r = Write({.zipBytes = CAArchive()}, "zip");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.log, ElementsAre("ERROR failed to write zip path=smime.zip error=\"lock smime.zip: injected\""));
  EXPECT_THAT(files.events, IsEmpty());
}

TEST(SingleEntryZip, HoldsOneDeflateEntryWithoutTimeCommentExtrasOrAttributes) {
  // A long run of one character, so that Deflate is the natural choice and a stored entry would
  // stand out.
  const std::string content(5000, 'x');
  auto built = BuildSingleEntryZip("smime.p12", content);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const std::string& z = *built;
  EXPECT_EQ(OnlyEntry(z), std::make_pair(std::string("smime.p12"), content));

  // Local file header (APPNOTE 4.3.7).
  ASSERT_EQ(LE32(z, 0), 0x04034b50ul);
  // Bit 3 of the flags would move the CRC and sizes behind the data; it is clear when they stand
  // in this header.
  EXPECT_EQ(LE16(z, 6) & 0x0008u, 0u) << "no data descriptor";
  EXPECT_EQ(LE16(z, 8), 8u) << "Deflate";
  // Time is the two bytes at 10 and date the two at 12, read here as one number.
  EXPECT_EQ(LE32(z, 10), 0ul) << "DOS time and date";
  EXPECT_EQ(LE16(z, 28), 0u) << "extra field length";
  // End of central directory record: no comment, then the central directory header (4.3.12).
  const size_t end = z.size() - 22;
  // The record is 22 bytes long without a comment, so it starts that far from the end. An archive
  // comment would shift it and the signature would not match here.
  ASSERT_EQ(LE32(z, end), 0x06054b50ul);
  EXPECT_EQ(LE16(z, end + 20), 0u) << "archive comment length";
  // The record's field at 16 is the offset of the central directory from the start of the archive.
  const size_t central = LE32(z, end + 16);
  ASSERT_EQ(LE32(z, central), 0x02014b50ul);
  // The central header has one more two-byte field near its start than the local one, so the
  // shared fields sit two bytes later: method at 10 instead of 8, time at 12 instead of 10.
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
  // mkdtemp replaces the X characters in `tmpl` itself, which is why it is a writable array. The
  // umask is pinned to 022 so that the expected modes do not depend on the caller's environment.
  void SetUp() override {
    char tmpl[] = "/tmp/zavrin-smime-out-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldMask = ::umask(022);
  }
  // The umask belongs to the whole process, so the old one is put back for the tests that follow.
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string. On a FIFO the open blocks until a
  // writer comes, and reading ends when the writer closes.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Follows symlinks and keeps the permission bits only; a path that does not exist gives 0, since
  // `st` starts zeroed.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // The names in the directory, staged leftovers included.
  std::vector<std::string> Names() const {
    // Sorted because directory iteration has no defined order. Hidden names are listed too, so a
    // forgotten ".zavrin." file would make the comparison fail.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Stage and Commit in one go, returning the first error of either. The staged object is gone
  // when this returns.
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
  // 0644 less the umask 027 is 0640: the group loses nothing it had, the others lose read.
  ASSERT_TRUE(WriteWhole(dir + "/b.p7b", "certs", 0644).ok());
  EXPECT_EQ(Mode(dir + "/a.p12"), 0600u);
  EXPECT_EQ(Mode(dir + "/a.p7b"), 0644u);
  EXPECT_EQ(Mode(dir + "/b.p7b"), 0640u);
  EXPECT_EQ(Read(dir + "/a.p12"), "key");
  EXPECT_THAT(Names(), ElementsAre("a.p12", "a.p7b", "b.p7b"));
}

TEST_F(DiskFilesTest, AnExistingFileIsReplacedWholeAndKeepsItsMode) {
  const std::string path = dir + "/out.zip";
  // The temporary stream closes at the end of the statement, so the content is on file before
  // Stage looks at it.
  std::ofstream(path) << "old content, longer than the new";
  ::chmod(path.c_str(), 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);

  auto staged = disk->Stage(path, "new", 0600);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(Read(path), "old content, longer than the new") << "nothing visible before the commit";
  ASSERT_TRUE((*staged)->Commit().ok());
  // Destroying the object after its commit must neither undo the rename nor leave anything behind;
  // the checks below look for both.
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
  // The message names the destination, not the hidden name under which the file would have been
  // staged.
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
  // A directory in the password file's place makes the second Stage fail after the first has
  // succeeded.
  fs::create_directory(path + ".password");
  testsupport::LogCapture capture;
  SmimeOutputSeams seams{*disk, [](std::string_view) -> Result<void> { return Ok{}; }};
  EXPECT_EQ(handleSmimeOutput({.pkcs12 = "QQ=="}, {"pkcs", path}, "generated-pw", seams), 1);
  EXPECT_EQ(Read(path), "earlier");
  // Neither staged file is left: returning from the writer destroyed the output uncommitted.
  EXPECT_THAT(Names(), ElementsAre("smime.p12", "smime.p12.password"));
  EXPECT_THAT(Lines(capture.Text()),
              ElementsAre("ERROR failed to write pickup password file path=" + path +
                          ".password error=\"open " + path + ".password: Is a directory\""));
}

struct Stat {
  bool ok = false;
  struct stat st {};
};
// Looks at the path itself, not at what a symlink points to, so tests can tell the link from its
// target; Mode above follows links.
Stat Lstat(const std::string& p) {
  Stat s;
  s.ok = ::lstat(p.c_str(), &s.st) == 0;
  return s;
}

TEST_F(DiskFilesTest, ASymlinkIsFollowedAndStaysALink) {
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/b");
  const std::string target = dir + "/b/cert.p12";
  std::ofstream(target) << "earlier";
  ::chmod(target.c_str(), 0640);
  const ino_t before = Lstat(target).st.st_ino;
  // A relative link counts from the folder it lies in, here "a", not from the working directory of
  // the process.
  fs::create_symlink("../b/cert.p12", dir + "/a/hop");
  fs::create_symlink("hop", dir + "/a/link");  // two links in a row, both relative

  ASSERT_TRUE(WriteWhole(dir + "/a/link", "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir + "/a/link"));
  EXPECT_EQ(fs::read_symlink(dir + "/a/link"), "hop");
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Mode(target), 0640u) << "the target is the file: it keeps its own mode";
  EXPECT_NE(Lstat(target).st.st_ino, before) << "replaced whole, beside itself";
  // The two entries are the links "hop" and "link". Staging has to happen in the target's folder,
  // where a rename stays within one directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/a"), {}), 2) << "nothing staged beside the link";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/b"), {}), 1);

  // A link to nothing yet: the new file appears at its target with the mode asked for, however
  // readable the folder around it is.
  fs::create_symlink("b/new.p12", dir + "/dangling");
  ASSERT_TRUE(WriteWhole(dir + "/dangling", "key", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling"));
  EXPECT_EQ(Read(dir + "/b/new.p12"), "key");
  EXPECT_EQ(Mode(dir + "/b/new.p12"), 0600u);
}

TEST_F(DiskFilesTest, FifosDevicesAndHardLinksAreWrittenInPlace) {
  // A FIFO, with a reader that comes late.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opens the FIFO about 100 ms late, so Stage has to wait for a reader instead of failing at
  // once.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = Read(fifo);
  });
  // 200000 bytes are more than a Linux pipe holds by default (65536), so the write has to continue
  // as the reader drains it.
  Result<void> written = WriteWhole(fifo, std::string(200000, 'f'), 0600);
  reader.join();
  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(got, std::string(200000, 'f'));
  EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st.st_mode));

  // A character device (the null device's numbers).
  const std::string null = dir + "/null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
  EXPECT_TRUE(WriteWhole(null, "gone", 0600).ok());
  EXPECT_TRUE(S_ISCHR(Lstat(null).st.st_mode));

  // A file with two names: both see the new content.
  const std::string one = dir + "/one.p12", two = dir + "/two.p12";
  std::ofstream(one) << "earlier and longer";
  fs::create_hard_link(one, two);
  const ino_t inode = Lstat(one).st.st_ino;
  ASSERT_TRUE(WriteWhole(one, "new", 0600).ok());
  // Read through the second name: a rename over the first would have left this one with the old
  // content.
  EXPECT_EQ(Read(two), "new");
  EXPECT_EQ(Lstat(one).st.st_ino, inode);
  EXPECT_EQ(Lstat(one).st.st_nlink, 2u);
  EXPECT_THAT(Names(), ElementsAre("fifo", "null", "one.p12", "two.p12"));
}

TEST_F(DiskFilesTest, InPlaceWritesChangeNothingBeforeTheCommit) {
  const std::string one = dir + "/one", two = dir + "/two";
  std::ofstream(one) << "earlier";
  fs::create_hard_link(one, two);
  {
    auto staged = disk->Stage(one, "later", 0600);
    ASSERT_TRUE(staged.ok());
    // Opening for an in-place write must not truncate yet; that belongs to Commit.
    EXPECT_EQ(Read(one), "earlier");
  }
  EXPECT_EQ(Read(one), "earlier") << "dropped uncommitted";
}

TEST_F(DiskFilesTest, AFifoWithoutAReaderFailsWithinTheWait) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto files = NewDiskOutputFiles({.fifoReader = std::chrono::milliseconds(200)});
  // The wait for a reader takes place in Stage, so the writer learns of a missing reader before it
  // changes any destination.
  auto staged = files->Stage(fifo, "x", 0600);
  ASSERT_FALSE(staged.ok());
  // The wait of 200 ms is reported as 1 s: the message speaks in whole seconds and does not say 0.
  EXPECT_EQ(staged.error().message(), "open " + fifo + ": no process opened the FIFO for reading within 1 s");
}

// /dev/stdout and /dev/fd/N lead through /proc to an open file: that file is written, and the
// link stays.
TEST_F(DiskFilesTest, ALinkThroughProcIsWrittenInPlace) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string link = dir + "/stdout";
  // The link names the pipe's write end by its descriptor number, the same form that /dev/fd/N
  // leads to.
  fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), link);
  Result<void> written = WriteWhole(link, "to the pipe", 0600);
  ::close(ends[1]);
  EXPECT_TRUE(written.ok()) << written.error().message();
  char buf[64] = {};
  // The write end is closed by now, so if nothing had been written this would return 0 instead of
  // blocking. The text is 11 bytes long, and the zeroed buffer terminates it for the comparison
  // below.
  EXPECT_EQ(::read(ends[0], buf, sizeof buf), 11);
  ::close(ends[0]);
  EXPECT_EQ(std::string(buf), "to the pipe");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(DiskFilesTest, AnotherOwnersFileKeepsItsOwnerGroupAndMode) {
  const std::string path = dir + "/theirs.p12";
  std::ofstream(path) << "earlier";
  // Neither number is that of the running user, so the checks below can only pass if the new file
  // was given the old one's owner and group.
  ASSERT_EQ(::chown(path.c_str(), 1234, 2345), 0);
  ::chmod(path.c_str(), 0640);
  const ino_t before = Lstat(path).st.st_ino;
  ASSERT_TRUE(WriteWhole(path, "new", 0600).ok());
  const Stat after = Lstat(path);
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(after.st.st_uid, 1234u);
  EXPECT_EQ(after.st.st_gid, 2345u);
  EXPECT_EQ(after.st.st_mode & 07777, 0640u);
  EXPECT_NE(after.st.st_ino, before) << "root can give the staged file its owner: replaced whole";
}

// Runs `body` in a child process as the user nobody (65534); its exit status.
int AsNobody(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user last: once the process has given up root it may no longer
    // change its groups.
    const bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                    ::setresuid(65534, 65534, 65534) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  // Only the exit status comes back from the child: 0 when `body` returned true, 1 when it
  // returned false or the change of user failed. Expectations recorded inside the child would be
  // lost, so `body` returns its verdict.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal becomes 128, so a crash cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The temporary directory is created for its owner alone, so it is first opened to 0755; otherwise
// nobody could not reach the files at all.
TEST_F(DiskFilesTest, WithoutTheRightsToReplaceAWritableFileIsWrittenInPlace) {
  ::chmod(dir.c_str(), 0755);
  // nobody's file in root's folder: the folder cannot take a staged file.
  const std::string mine = dir + "/mine.p12";
  std::ofstream(mine) << "earlier";
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  // root's file, writable by all, in nobody's folder: a staged file could not be given root.
  fs::create_directory(dir + "/sub");
  ASSERT_EQ(::chown((dir + "/sub").c_str(), 65534, 65534), 0);
  const std::string theirs = dir + "/sub/theirs.p12";
  std::ofstream(theirs) << "earlier";
  ::chmod(theirs.c_str(), 0666);
  // root's file that nobody may not write: no way to write it, and it is not taken over.
  const std::string closed = dir + "/sub/closed.p12";
  std::ofstream(closed) << "earlier";
  ::chmod(closed.c_str(), 0644);
  const ino_t mineBefore = Lstat(mine).st.st_ino, theirsBefore = Lstat(theirs).st.st_ino;

  EXPECT_EQ(AsNobody([&] { return WriteWhole(mine, "new", 0600).ok(); }), 0);
  EXPECT_EQ(AsNobody([&] { return WriteWhole(theirs, "new", 0600).ok(); }), 0);
  // The child compares the message itself, since the text cannot cross the process boundary.
  EXPECT_EQ(AsNobody([&] {
              Result<void> r = WriteWhole(closed, "new", 0600);
              return !r.ok() && r.error().message() == "open " + closed + ": Permission denied";
            }),
            0);
  EXPECT_EQ(Read(mine), "new");
  EXPECT_EQ(Lstat(mine).st.st_ino, mineBefore);
  EXPECT_EQ(Read(theirs), "new");
  EXPECT_EQ(Lstat(theirs).st.st_ino, theirsBefore);
  EXPECT_EQ(Lstat(theirs).st.st_uid, 0u);
  EXPECT_EQ(Read(closed), "earlier");
  EXPECT_EQ(Lstat(closed).st.st_uid, 0u);
  // theirs.p12 and closed.p12 and nothing else: nobody may create files in this folder, so an
  // abandoned staged file could have stayed here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/sub"), {}), 2);
}

TEST_F(DiskFilesTest, ANameNearTheLimitStillStages) {
  // 250 characters plus ".p12" make 254, one below the usual limit of 255 bytes per name. A
  // staging name formed by adding to this one would be too long.
  const std::string path = dir + "/" + std::string(250, 'n') + ".p12";
  Result<void> written = WriteWhole(path, "key", 0600);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(Read(path), "key");
}

TEST_F(DiskFilesTest, ALockKeepsASecondRunWaitingAndLeavesNothingBehind) {
  auto held = disk->Lock(dir + "/smime.p12");
  ASSERT_TRUE(held.ok()) << held.error().message();
  // A second object in the same process, with a short wait: the lock must hold between separate
  // OutputFiles instances, not just within one.
  auto other = NewDiskOutputFiles({.lock = std::chrono::milliseconds(100)});
  auto refused = other->Lock(dir + "/smime.p12");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "lock " + dir + "/smime.p12: another run has been writing there for 1 s");
  held->reset();
  EXPECT_TRUE(other->Lock(dir + "/smime.p12").ok());
  // Locking leaves no lock file beside the output.
  EXPECT_THAT(Names(), IsEmpty());

  auto missing = disk->Lock(dir + "/missing/cert.p12");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/missing/cert.p12: No such file or directory");
}

TEST_F(DiskFilesTest, RemoveTakesAFileOrALinkAndToleratesNothing) {
  std::ofstream(dir + "/target") << "kept";
  fs::create_symlink("target", dir + "/link");
  std::ofstream(dir + "/stale.password") << "old";
  EXPECT_TRUE(disk->Remove(dir + "/link").ok());
  EXPECT_TRUE(disk->Remove(dir + "/stale.password").ok());
  // The writer calls Remove on every run without a generated password, mostly with nothing there,
  // so an absent file must count as success.
  EXPECT_TRUE(disk->Remove(dir + "/absent").ok());
  // "target" is still there: removing the link did not follow it.
  EXPECT_THAT(Names(), ElementsAre("target"));
  fs::create_directory(dir + "/sub");
  auto directory = disk->Remove(dir + "/sub");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "remove " + dir + "/sub: Is a directory");
}

}  // namespace
}  // namespace zavrin::cmd
