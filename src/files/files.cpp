#include "files/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <libfyaml.h>
#include <utf8proc.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>


namespace zavrin::files {
namespace {

// "open /etc/x: No such file or directory": the step, the path and the system's reason.
std::string reason(const char* step, const std::string& path) {
  return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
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
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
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
    if (text.size() + static_cast<size_t>(n) > maxBytes) {
      return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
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

// What a reader that follows every alias sees of a node: its nodes and its bytes of text, both
// saturating just past the bounds (nested aliases double and redouble them).
struct Expansion {
  size_t nodes = 0;
  size_t bytes = 0;
  void Add(const Expansion& other) {
    nodes = std::min(nodes + other.nodes, kMaxYAMLNodes + 1);
    bytes = std::min(bytes + other.bytes, kMaxYAMLBytes + 1);
  }
};

struct Refused {
  std::string reason;
};

// Reads the document's parse events once, in time linear in its text: sums up what each
// anchored node expands to, so that an alias adds what it stands for without being followed,
// and keeps the scalar keys of every open mapping to find a key given twice. Fails by throwing
// Refused out of the parser.
class DocumentCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    leaf(mark, anchor, std::string("\0", 1), "null", {1, 0});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Anchors are known once their node is complete: any other alias is one inside the node
    // it names, which would make the document endless.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw Refused{"the alias at line " + std::to_string(mark.line + 1) + ", column " +
                    std::to_string(mark.column + 1) + " stands inside the node it names"};
    }
    leaf(mark, 0, std::nullopt, "", it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(mark, anchor, value, "\"" + shortened(value) + "\"", {1, value.size()});
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor = 0;
    bool mapping = false;
    size_t items = 0;  // nodes seen directly inside: in a mapping, keys at even positions
    std::set<std::string> keys;
    Expansion expansion{1, 0};
  };

  // One node inside the innermost open collection (or the whole document); `key` is how it
  // compares as a mapping key (none for an alias), `shown` how an error names it.
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor, const std::optional<std::string>& key,
            const std::string& shown, const Expansion& e) {
    item(mark, key, shown);
    if (anchor != 0) anchors_[anchor] = e;
    add(e);
  }

  void item(const YAML::Mark& mark, const std::optional<std::string>& key,
            const std::string& shown) {
    if (open_.empty()) return;
    Open& top = open_.back();
    const bool isKey = top.mapping && top.items % 2 == 0;
    ++top.items;
    if (isKey && key && !top.keys.insert(*key).second) {
      throw Refused{"duplicate key " + shown + " at line " + std::to_string(mark.line + 1) +
                    ", column " + std::to_string(mark.column + 1)};
    }
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool mapping) {
    item(mark, std::nullopt, "");  // a collection as a key is not compared
    Open o;
    o.anchor = anchor;
    o.mapping = mapping;
    open_.push_back(std::move(o));
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (done.anchor != 0) anchors_[done.anchor] = done.expansion;
    add(done.expansion);
  }

  void add(const Expansion& e) {
    if (open_.empty()) {
      total_.Add(e);
    } else {
      open_.back().expansion.Add(e);
    }
    const Expansion& now = open_.empty() ? total_ : open_.back().expansion;
    if (now.nodes > kMaxYAMLNodes) {
      throw Refused{"the document expands to more than " + std::to_string(kMaxYAMLNodes) +
                    " nodes through its aliases"};
    }
    if (now.bytes > kMaxYAMLBytes) {
      throw Refused{"the document expands to more than " + std::to_string(kMaxYAMLBytes) +
                    " bytes of text through its aliases"};
    }
  }

  std::vector<Open> open_;
  std::map<YAML::anchor_t, Expansion> anchors_;
  Expansion total_;
};

template <auto Free>
struct FyFree {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using FyDiag = std::unique_ptr<fy_diag, FyFree<fy_diag_destroy>>;
using FyParser = std::unique_ptr<fy_parser, FyFree<fy_parser_destroy>>;

// Reads `text` as YAML 1.2 with libfyaml, event by event (nothing is built, no alias is
// followed), and returns the first error it finds. yaml-cpp, which builds the nodes, is lenient
// where the grammar is not: it ends a quoted scalar that is never closed at the end of the text,
// and reads the lines after an opening quote as the scalar's continuation even at the key's own
// indentation, so `a: "x` followed by more keys gives one key whose value swallows the rest.
// libfyaml refuses both ("wrongly indented double-quoted scalar", "double-quoted scalar without
// closing quote"), and every other text outside the grammar.
std::optional<std::string> grammarError(const std::string& text) {
  // A YAML text is UTF-8 of printable characters, with tab, line feed and carriage return:
  // anything else is refused before libfyaml sees it, since Debian's libfyaml 0.8 loops for
  // ever on some such bytes inside a directive ("%\x0f\0...", "% \xff\xff...").
  size_t line = 1, column = 1;
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (size_t left = text.size(); left > 0;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(at, static_cast<utf8proc_ssize_t>(std::min<size_t>(left, 4)), &c);
    const std::string where = " at line " + std::to_string(line) + ", column " + std::to_string(column);
    if (n <= 0) return "invalid UTF-8" + where;
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
                         (c >= 0x7f && c <= 0x9f && c != 0x85) || c == 0xfffe || c == 0xffff;
    if (control) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return std::string("control character ") + code + where;
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  fy_diag_cfg diagConfig;
  fy_diag_cfg_default(&diagConfig);
  diagConfig.fp = nullptr;
  diagConfig.colorize = false;
  FyDiag diag(fy_diag_create(&diagConfig));
  if (!diag) return "out of memory";
  fy_diag_set_collect_errors(diag.get(), true);  // kept for us, not written to standard error
  fy_parse_cfg config{};
  config.flags = FYPCF_QUIET;
  config.diag = diag.get();
  FyParser parser(fy_parser_create(&config));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return "out of memory";
  while (fy_event* event = fy_parser_parse(parser.get())) fy_parser_event_free(parser.get(), event);
  if (!fy_parser_get_stream_error(parser.get())) return std::nullopt;
  void* iter = nullptr;
  if (const fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
    return std::string(e->msg ? e->msg : "invalid YAML") + " at line " + std::to_string(e->line) +
           ", column " + std::to_string(e->column);
  }
  return "invalid YAML";
}

}  // namespace

Result<YAML::Node> LoadYAMLFile(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return std::move(text).error();
  if (auto bad = grammarError(*text)) return Error("While parsing " + path + ": " + *bad);
  try {
    // The first document, as YAML::Load reads it: checked on its events, then built.
    std::istringstream in(*text);
    YAML::Parser parser(in);
    DocumentCheck check;
    parser.HandleNextDocument(check);
    return YAML::Load(*text);
  } catch (const Refused& r) {
    return Error("While parsing " + path + ": " + r.reason);
  } catch (const YAML::Exception& e) {
    return Error("While parsing " + path + ": " + e.what());
  }
}

}  // namespace zavrin::files
