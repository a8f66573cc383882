#include "files/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace zavrin::files {
namespace {

std::string reason(const std::string& path) { return path + ": " + std::strerror(errno); }

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error(reason(path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(reason(path));
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(reason(path));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Result<YAML::Node> LoadYAMLFile(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return std::move(text).error();
  try {
    return YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

}  // namespace zavrin::files
