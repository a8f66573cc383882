/*
 * Makes a patched copy of a binary in which two absolute directory strings become relative ones of
 * equal length. IsolatedBinary first brings the lib link up to date, then returns the existing
 * copy if that is newer than the binary. Otherwise it reads the whole image into memory, patches
 * it there and renames a finished temporary file into place, so another process sees either the
 * old copy or the complete new one.
 */
#include "e2e/isolated_binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/write_all.h"

namespace zavrin::e2e {
namespace {

// Replaces the one NUL-terminated occurrence of `from` by `to` (of the same length).
bool replaceOnce(std::string& image, std::string_view from, std::string_view to, std::string& error) {
  // The NUL is part of the search, so a longer string that merely begins with `from` does not
  // count.
  const std::string needle = std::string(from) + '\0';
  const size_t at = image.find(needle);
  if (at == std::string::npos || image.find(needle, at + 1) != std::string::npos) {
    error = "the binary does not hold \"" + std::string(from) + "\" exactly once";
    return false;
  }
  // Overwrites to.size() bytes, 12 for both callers, and leaves the NUL and all later offsets
  // where they were.
  image.replace(at, to.size(), to);
  return true;
}

// False on equal times or when either file cannot be read by stat, so a missing copy or a tie
// leads to a new copy.
bool newer(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec ||
         (sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec);
}

}  // namespace

std::string IsolatedBinary(const std::string& binary, std::string& error) {
  namespace fs = std::filesystem;
  // The copy keeps the build's layout, bin/zavrin beside lib/zavrin/, so that it finds the
  // plugins up from its own folder as the original does: lib is a link to the build's folder.
  const fs::path root = fs::read_symlink("/proc/self/exe").parent_path() / "isolated";
  const std::string copy = (root / "bin" / "zavrin").string();
  std::error_code ec;
  const fs::path lib = fs::canonical(fs::path(binary).parent_path() / ".." / "lib", ec);
  if (ec) {
    error = "no lib folder beside the folder of " + binary + ": " + ec.message();
    return "";
  }
  fs::create_directories(root / "bin", ec);
  // A missing link reads as an empty path, which differs from `lib`, so the first run also lands
  // here.
  if (fs::read_symlink(root / "lib", ec) != lib) {
    const fs::path temp = root / ("lib." + std::to_string(::getpid()));
    fs::remove(temp, ec);
    fs::create_directory_symlink(lib, temp, ec);
    if (!ec) fs::rename(temp, root / "lib", ec);
    if (ec) {
      error = "cannot link " + (root / "lib").string() + ": " + ec.message();
      return "";
    }
  }
  if (newer(copy, binary)) return copy;

  std::ifstream in(binary, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    error = "cannot read " + binary;
    return "";
  }
  if (!replaceOnce(image, "/etc/zavrin/", "./etc/zavrin", error) ||
      !replaceOnce(image, "/opt/zavrin/", "./opt/zavrin", error)) {
    return "";
  }
  std::string temp = copy + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return "";
  }
  bool ok = WriteAll(fd, image, copy).ok();
  // The call stands before `&& ok`, so it runs even after a failed write; the same order makes
  // sure the descriptor is closed. mkostemp creates the file without execute permission, hence the
  // mode.
  ok = ::fchmod(fd, 0755) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), copy.c_str()) != 0) {
    error = "cannot write " + copy + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return "";
  }
  return copy;
}

}  // namespace zavrin::e2e
