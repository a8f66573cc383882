#include "files/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>


namespace zavrin::files {
namespace {

// "open /etc/x: No such file or directory": the step, the path and the system's reason.
std::string reason(const char* step, const std::string& path) {
  return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // Refused before it is opened: opening some devices already does something.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    return Error(path + " is not a regular file");
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error(reason("open", path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};  // again on what was opened: the path may have been replaced meanwhile
  if (::fstat(fd, &st) != 0) return Error(reason("stat", path));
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
      return Error(reason("read", path));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

namespace {

// A key as an error shows it: at most 64 bytes, then "...".
std::string shortened(const std::string& key) {
  return key.size() <= 64 ? key : key.substr(0, 64) + "...";
}

// Walks the document as a reader that follows every alias sees it, without recursion, and
// fails once that walk passes the expansion bound (a few kilobytes of nested aliases can stand
// for gigabytes) or meets a mapping with the same key twice.
Result<void> checkYAMLDocument(const YAML::Node& root) {
  size_t nodes = 0;
  size_t bytes = 0;
  std::vector<YAML::Node> pending{root};
  while (!pending.empty()) {
    YAML::Node node = std::move(pending.back());
    pending.pop_back();
    if (++nodes > kMaxYAMLNodes) {
      return Error("the document expands to more than " + std::to_string(kMaxYAMLNodes) +
                   " nodes through its aliases");
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        bytes += node.Scalar().size();
        if (bytes > kMaxYAMLBytes) {
          return Error("the document expands to more than " + std::to_string(kMaxYAMLBytes) +
                       " bytes of text through its aliases");
        }
        break;
      case YAML::NodeType::Sequence:
        for (const auto& item : node) pending.push_back(item);
        break;
      case YAML::NodeType::Map: {
        // Scalar keys are compared as written ("a" and "A" are two keys, "a" twice is an
        // error); every null key is the same key. Keys that are themselves collections are
        // walked but not compared.
        std::set<std::string> seen;
        for (const auto& kv : node) {
          pending.push_back(kv.first);
          pending.push_back(kv.second);
          if (!kv.first.IsScalar() && !kv.first.IsNull()) continue;
          std::string key = kv.first.IsNull() ? std::string("\0", 1) : kv.first.Scalar();
          if (!seen.insert(key).second) {
            const YAML::Mark mark = kv.first.Mark();
            return Error("duplicate key " +
                         (kv.first.IsNull() ? std::string("null") : "\"" + shortened(key) + "\"") +
                         " at line " + std::to_string(mark.line + 1) + ", column " +
                         std::to_string(mark.column + 1));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return Ok{};
}

}  // namespace

Result<YAML::Node> LoadYAMLFile(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return std::move(text).error();
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Error("While parsing " + path + ": " + e.what());
  }
  if (auto checked = checkYAMLDocument(root); !checked) {
    return Error("While parsing " + path + ": " + checked.error().message());
  }
  return root;
}

}  // namespace zavrin::files
