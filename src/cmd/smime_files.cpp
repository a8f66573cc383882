// The writer's side effects: output files written the way each destination needs, the lock that
// keeps two runs on one path apart, standard output, and the archives checked and built with
// libzip.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/handle.h"
#include "base/write_all.h"
#include "cmd/signals.h"
#include "cmd/smime_output.h"

namespace zavrin::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a bounded wait looks again (a FIFO's reader, another run's lock).
constexpr milliseconds kRetryPause{20};

Error systemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string seconds(milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now; close's own error counts (some file systems report a failed write only there).
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_;
};

// The directory part of a path with its final slash ("a/b/c" -> "a/b/"), "" for a bare name.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string openable(const std::string& dir) { return dir.empty() ? "." : dir; }

// While alive, SIGPIPE stays pending instead of ending the process, so that a reader of a FIFO
// that goes away makes the write fail with EPIPE; one raised meanwhile is then taken back.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~HeldSigpipe() {
    if (!held_) return;
    if (!wasPending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false, held_ = false;
};

// Writes all of `bytes` to `fd`. A descriptor opened non-blocking (a FIFO, a terminal) is waited
// on with poll; one that takes no byte for `stall` fails the write.
Result<void> writeAll(int fd, std::string_view bytes, milliseconds stall, const std::string& path) {
  HeldSigpipe held;
  Clock::time_point deadline = Clock::now() + stall;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      deadline = Clock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error("write " + path + ": no byte taken for " + seconds(stall));
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return systemError("write", path, errno);
      }
      continue;
    }
    return systemError("write", path, n < 0 ? errno : EIO);
  }
  return Ok{};
}

// Where a path leads once the symlinks of its last component are followed (the kernel resolves
// the directories on the way).
struct Target {
  std::string path;         // the final name; there may be nothing there yet
  bool descriptor = false;  // a link of /proc on the way: an open file of some process
};

Result<Target> followLinks(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on links in a row
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{p};
      return systemError("open", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return Target{p};
    const std::string dir = dirOf(p);
    // /dev/stdout leads to /proc/self/fd/1, whose "target" names an open file description (a
    // pipe, a terminal, a file the shell opened), not a place beside which to stage.
    struct statfs fs {};
    if (::statfs(openable(dir).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      return Target{path, true};
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return systemError("open", path, errno);
    if (static_cast<size_t>(n) == link.size()) return systemError("open", path, ENAMETOOLONG);
    link.resize(static_cast<size_t>(n));
    p = link.front() == '/' ? link : dir + link;
  }
  return systemError("open", path, ELOOP);
}

// A file staged under a short hidden name beside its destination, renamed over it at Commit.
class RenamedFile : public StagedFile {
 public:
  RenamedFile(std::string temp, std::string destination, std::string path)
      : temp_(std::move(temp)), destination_(std::move(destination)), path_(std::move(path)), guard_(temp_) {}
  ~RenamedFile() override {
    if (!committed_) ::unlink(temp_.c_str());
  }
  Result<void> Commit() override {
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) return systemError("rename", path_, errno);
    committed_ = true;
    guard_.Release();
    return Ok{};
  }

 private:
  std::string temp_;
  std::string destination_;
  std::string path_;  // as the caller named it, for the errors
  // The guard removes the staged file should a termination signal end the process first.
  StagedFileGuard guard_;
  bool committed_ = false;
};

// A destination opened for writing (not created, not yet truncated), written at Commit.
class InPlaceFile : public StagedFile {
 public:
  InPlaceFile(Fd fd, bool regular, std::string_view bytes, std::string path, milliseconds stall)
      : fd_(std::move(fd)), regular_(regular), bytes_(bytes), path_(std::move(path)), stall_(stall) {}
  Result<void> Commit() override {
    if (regular_ && ::ftruncate(fd_.get(), 0) != 0) return systemError("write", path_, errno);
    if (auto written = writeAll(fd_.get(), bytes_, stall_, path_); !written) return written;
    if (regular_ && ::fsync(fd_.get()) != 0) return systemError("write", path_, errno);
    if (fd_.Close() != 0) return systemError("write", path_, errno);
    return Ok{};
  }

 private:
  Fd fd_;
  bool regular_;
  std::string bytes_;
  std::string path_;
  milliseconds stall_;
};

// A short hidden name in `dir`, so that a destination name near the 255-byte limit still
// leaves room for it: ".zavrin." and six random letters or digits.
std::string stagedName(const std::string& dir) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    // O_EXCL still keeps two writers apart; the next attempt draws again.
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(::getpid());
    std::memcpy(raw, &now, sizeof raw);
  }
  std::string name = dir + ".zavrin.";
  for (unsigned char c : raw) name += kAlphabet[c % (sizeof kAlphabet - 1)];
  return name;
}

class DiskOutputLock : public OutputLock {
 public:
  explicit DiskOutputLock(Fd fd) : fd_(std::move(fd)) {}  // closing the descriptor unlocks

 private:
  Fd fd_;
};

class DiskOutputFiles : public OutputFiles {
 public:
  explicit DiskOutputFiles(const DiskWaits& waits) : waits_(waits) {}

  // The lock is flock(2) on the directory that holds the path (and the files named after it),
  // so that nothing is left behind and a folder we cannot write can be locked too. It keeps
  // apart every run writing into that directory, which costs them no more than a short wait.
  Result<std::unique_ptr<OutputLock>> Lock(const std::string& path) override {
    Fd dir(::open(openable(dirOf(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return systemError("open", path, errno);
    const Clock::time_point deadline = Clock::now() + waits_.lock;
    while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // File systems without flock (some network mounts) are written unlocked, as before.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == EINVAL) break;
      if (errno != EWOULDBLOCK) return systemError("lock", path, errno);
      if (Clock::now() >= deadline) {
        return Error("lock " + path + ": another run has been writing there for " + seconds(waits_.lock));
      }
      std::this_thread::sleep_for(kRetryPause);
    }
    return std::unique_ptr<OutputLock>(new DiskOutputLock(std::move(dir)));
  }

  Result<std::unique_ptr<StagedFile>> Stage(const std::string& path, std::string_view bytes,
                                            mode_t mode) override {
    if (path.empty() || path.back() == '/') return systemError("open", path, EISDIR);
    auto target = followLinks(path);
    if (!target) return std::move(target).error();
    if (target->descriptor) return inPlace(path, path, bytes);

    struct stat existing {};
    if (::lstat(target->path.c_str(), &existing) != 0) {
      if (errno != ENOENT) return systemError("open", path, errno);
      auto created = staged(path, target->path, bytes, mode, nullptr);
      if (!created) return std::move(created).error();
      return std::move(*created);
    }
    if (S_ISDIR(existing.st_mode)) return systemError("open", path, EISDIR);
    if (S_ISREG(existing.st_mode) && existing.st_nlink == 1) {
      auto replaced = staged(path, target->path, bytes, mode, &existing);
      if (!replaced) return std::move(replaced).error();
      if (*replaced) return std::move(*replaced);
    }
    return inPlace(path, target->path, bytes);
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
    return Ok{};
  }

 private:
  // Stages `bytes` beside `destination`. For an existing file the staged one takes its owner,
  // group and permission bits; nothing (a null file) when that cannot be done here, because the
  // directory is not ours to write or the owner not ours to give: the caller then writes in
  // place.
  Result<std::unique_ptr<StagedFile>> staged(const std::string& path, const std::string& destination,
                                             std::string_view bytes, mode_t mode, const struct stat* existing) {
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
      temp = stagedName(dirOf(destination));
      raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (raw < 0 && errno != EEXIST) {
        if (existing && (errno == EACCES || errno == EPERM || errno == EROFS)) return std::unique_ptr<StagedFile>();
        return systemError("open", path, errno);
      }
    }
    if (raw < 0) return systemError("open", path, EEXIST);
    Fd fd(raw);
    // From here on the staged file is removed again on every way out.
    auto file = std::make_unique<RenamedFile>(temp, destination, path);

    if (existing) {
      struct stat mine {};
      if (::fstat(fd.get(), &mine) != 0) return systemError("open", path, errno);
      if ((mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid) &&
          ::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
        if (errno == EPERM) return std::unique_ptr<StagedFile>();
        return systemError("chown", path, errno);
      }
      // After the chown, which clears the set-id bits.
      if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) return systemError("chmod", path, errno);
    }
    if (auto written = writeAll(fd.get(), bytes, waits_.stall, path); !written) return std::move(written).error();
    // The data reaches the disk before the name does, so a crash never leaves a short file.
    if (::fsync(fd.get()) != 0) return systemError("write", path, errno);
    if (fd.Close() != 0) return systemError("write", path, errno);
    return std::unique_ptr<StagedFile>(std::move(file));
  }

  // Opens `destination` for writing as it stands: never created (what vanished meanwhile stays
  // gone) and truncated only at Commit. The open does not block: a FIFO without a reader fails
  // with ENXIO and is tried again until waits_.fifoReader has passed. The descriptor stays
  // non-blocking, so that the writes too are bounded (waits_.stall).
  Result<std::unique_ptr<StagedFile>> inPlace(const std::string& path, const std::string& destination,
                                              std::string_view bytes) {
    struct stat before {};
    const bool fifo = ::stat(destination.c_str(), &before) == 0 && S_ISFIFO(before.st_mode);
    const Clock::time_point deadline = Clock::now() + waits_.fifoReader;
    int raw;
    while ((raw = ::open(destination.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
      if (errno == EINTR) continue;
      if (errno != ENXIO || !fifo) return systemError("open", path, errno);
      if (Clock::now() >= deadline) {
        return Error("open " + path + ": no process opened the FIFO for reading within " +
                     seconds(waits_.fifoReader));
      }
      std::this_thread::sleep_for(kRetryPause);
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError("open", path, errno);
    return std::unique_ptr<StagedFile>(new InPlaceFile(std::move(fd), S_ISREG(st.st_mode), bytes, path, waits_.stall));
  }

  DiskWaits waits_;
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

std::unique_ptr<OutputFiles> NewDiskOutputFiles(const DiskWaits& waits) {
  return std::make_unique<DiskOutputFiles>(waits);
}

Result<void> WriteStandardOutput(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text, "/dev/stdout");
}

namespace {

// A libzip error record, released however the function that holds it returns.
struct ZipError : zip_error_t {
  ZipError() { zip_error_init(this); }
  ~ZipError() { zip_error_fini(this); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
};

}  // namespace

Result<void> CheckZipArchive(std::string_view bytes) {
  ZipError error;
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return Error(zip_error_strerror(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Error(zip_error_strerror(&error));
  }
  zip_discard(archive);  // frees the source too
  return Ok{};
}

Result<std::string> BuildSingleEntryZip(std::string_view name, std::string_view bytes) {
  using Source = std::unique_ptr<zip_source_t, FreeWith<zip_source_free>>;
  using Archive = std::unique_ptr<zip_t, FreeWith<zip_discard>>;
  ZipError error;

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
