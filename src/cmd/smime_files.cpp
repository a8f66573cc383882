// The writer's side effects: atomic file replacement on disk, standard output, and the one-entry
// archive built with libzip.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/handle.h"
#include "cmd/signals.h"
#include "cmd/smime_output.h"

namespace zavrin::cmd {
namespace {

Error systemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// A name for the staged file that no other writer picks: hidden, beside the destination.
std::string tempName(const std::string& dir, const std::string& base) {
  unsigned char raw[6] = {};
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // O_EXCL still keeps two writers apart; the next attempt draws again.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    std::memcpy(raw, &pid, sizeof raw < sizeof pid ? sizeof raw : sizeof pid);
  }
  char hex[13];
  for (size_t i = 0; i < sizeof raw; ++i) std::snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  return dir + "." + base + "." + hex + ".tmp";
}

class DiskStagedFile : public StagedFile {
 public:
  // The guard removes the staged file should a termination signal end the process first.
  DiskStagedFile(std::string temp, std::string path)
      : temp_(std::move(temp)), path_(std::move(path)), guard_(temp_) {}
  ~DiskStagedFile() override {
    if (!committed_) ::unlink(temp_.c_str());
  }
  Result<void> Commit() override {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return systemError("rename", path_, errno);
    committed_ = true;
    guard_.Release();
    return Ok{};
  }

 private:
  std::string temp_;
  std::string path_;
  StagedFileGuard guard_;
  bool committed_ = false;
};

class DiskOutputFiles : public OutputFiles {
 public:
  Result<std::unique_ptr<StagedFile>> Stage(const std::string& path, std::string_view bytes,
                                            mode_t mode) override {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (base.empty() || (exists && S_ISDIR(existing.st_mode))) return systemError("open", path, EISDIR);

    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      temp = tempName(dir, base);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd < 0 && errno != EEXIST) return systemError("open", path, errno);
    }
    if (fd < 0) return systemError("open", path, EEXIST);
    // From here on the staged file is removed again on every failure.
    auto staged = std::make_unique<DiskStagedFile>(temp, path);

    if (exists && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      return systemError("chmod", path, err);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return systemError("write", path, err);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The data reaches the disk before the name does, so a crash never leaves a short file.
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return systemError("write", path, err);
    }
    if (::close(fd) != 0) return systemError("write", path, errno);
    return std::unique_ptr<StagedFile>(std::move(staged));
  }
};

Error zipError(ZipStage stage, const char* what, zip_error_t* error) {
  return Error(std::string(what) + ": " + zip_error_strerror(error)).WithDetail(stage);
}

std::uint32_t readLE32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// libzip stores modification times as time_t and writes them back as a valid DOS date (1980 at
// the earliest), so the zero date and time go into the two headers of the one entry here: the
// local header (time at offset 10, date at 12) and the central directory header (at 12 and 14).
Result<void> zeroDosTimes(std::string& archive) {
  constexpr size_t kEndRecord = 22;
  auto signatureAt = [&](size_t at, const char* sig) {
    return at + 4 <= archive.size() && archive.compare(at, 4, sig, 4) == 0;
  };
  if (archive.size() < 30 + kEndRecord || !signatureAt(0, "PK\x03\x04") ||
      !signatureAt(archive.size() - kEndRecord, "PK\x05\x06")) {
    return Error("unexpected archive layout").WithDetail(ZipStage::kFinalise);
  }
  const size_t central = readLE32(archive, archive.size() - kEndRecord + 16);
  if (central + 46 > archive.size() || !signatureAt(central, "PK\x01\x02")) {
    return Error("unexpected archive layout").WithDetail(ZipStage::kFinalise);
  }
  archive.replace(10, 4, 4, '\0');
  archive.replace(central + 12, 4, 4, '\0');
  return Ok{};
}

}  // namespace

std::unique_ptr<OutputFiles> NewDiskOutputFiles() { return std::make_unique<DiskOutputFiles>(); }

Result<void> WriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

Result<std::string> BuildSingleEntryZip(std::string_view name, std::string_view bytes) {
  using Source = std::unique_ptr<zip_source_t, FreeWith<zip_source_free>>;
  using Archive = std::unique_ptr<zip_t, FreeWith<zip_discard>>;
  zip_error_t error;
  zip_error_init(&error);
  struct ErrorFini {
    zip_error_t* e;
    ~ErrorFini() { zip_error_fini(e); }
  } fini{&error};

  // The archive is written into `buffer`, which outlives the archive handle (zip_source_keep).
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return zipError(ZipStage::kCreateEntry, "create archive", &error);
  Archive archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) return zipError(ZipStage::kCreateEntry, "create archive", &error);
  zip_source_keep(buffer.get());

  Source data(zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0));
  if (!data) return zipError(ZipStage::kWriteEntry, "entry data", zip_get_error(archive.get()));
  const std::string entryName(name);
  const zip_int64_t index = zip_file_add(archive.get(), entryName.c_str(), data.get(), ZIP_FL_ENC_GUESS);
  if (index < 0) return zipError(ZipStage::kCreateEntry, "add entry", zip_get_error(archive.get()));
  data.release();  // the archive owns it now
  const auto entry = static_cast<zip_uint64_t>(index);
  // Level 6 is zlib's default; libzip's own default for Deflate is the highest level.
  if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(archive.get(), entry, 0, ZIP_OPSYS_DOS, 0) != 0) {
    return zipError(ZipStage::kCreateEntry, "entry header", zip_get_error(archive.get()));
  }
  if (zip_close(archive.get()) != 0) {
    return zipError(ZipStage::kFinalise, "close archive", zip_get_error(archive.get()));
  }
  archive.release();  // zip_close freed it

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(buffer.get()) != 0) {
    return zipError(ZipStage::kFinalise, "read archive", zip_source_error(buffer.get()));
  }
  std::string out(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    return zipError(ZipStage::kFinalise, "read archive", zip_source_error(buffer.get()));
  }
  if (auto zeroed = zeroDosTimes(out); !zeroed) return std::move(zeroed).error();
  return out;
}

}  // namespace zavrin::cmd
