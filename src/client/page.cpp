// The anti-forgery token page. The page is the first answer of every login, from a server the
// tool has not yet authenticated to, so a hostile page must not crash, stall or swell the
// process. The installed gumbo has no limits of its own: its tree construction takes time and
// memory quadratic in the nesting of some pages (200,000 nested <b> take 14 s; a few thousand
// formatting elements re-opened after each paragraph take gigabytes), and it frees a tree, or a
// <frameset> replacing a deep body, by recursion as deep as the tree. So the page is parsed in
// a short-lived child process: its allocations come from a budget mapped beforehand, it runs
// on a stack larger than any tree that budget allows, and it is killed when it outlasts its
// time. The child sends back one status byte and the token; the parent never runs gumbo.
//
// The child is made with clone(2) on its own stack, not fork(2) and a thread: it copies a
// process that may run other threads, so it calls nothing that could wait for a lock one of
// them held (no malloc, no thread), only gumbo, the budget allocator below and system calls.
#include <fcntl.h>
#include <gumbo.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// What the child reports in its first byte.
constexpr char kFound = 'T';     // the token follows
constexpr char kNone = 'N';      // no token on the page
constexpr char kTooDeep = 'D';   // the tree nests deeper than the limit
constexpr char kTooLarge = 'M';  // the parse needed more memory than the budget
constexpr char kBroken = 'B';    // the tree does not hold together

// Every tree the memory budget allows fits this stack, even freed by recursion one level per
// element (gumbo's node is 128 bytes, a level of that recursion well under 100). Only the pages
// touched are ever backed by memory.
constexpr size_t kParseStackBytes = size_t{256} << 20;

size_t memoryBudget(const PageLimits& limits, size_t pageBytes) {
  return limits.memoryBaseBytes + limits.memoryPerPageByte * pageBytes;
}

// An anonymous private mapping, backed only where it is touched.
class Mapping {
 public:
  explicit Mapping(size_t size)
      : size_(size),
        base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~Mapping() {
    if (ok()) ::munmap(base_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return base_ != MAP_FAILED; }
  unsigned char* begin() const { return static_cast<unsigned char*>(base_); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  void* base_;
};

struct Child {
  std::string_view page;
  size_t maxDepth;
  unsigned char* arena;  // gumbo's memory: the budget, handed out from the front
  size_t arenaSize;
  size_t used = 0;
  int out;  // write end of the pipe to the parent
};

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent is gone; nothing is waiting for the answer
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends the answer and ends the child at once. Through the raw system call and not declared
// [[noreturn]]: AddressSanitizer, in a sanitizer build, checks the stack's bounds at every call
// of a function that does not return, and warns on stderr about this stack it does not know.
void report(const Child& child, char status, const char* token = nullptr) {
  writeAll(child.out, &status, 1);
  if (token != nullptr) writeAll(child.out, token, std::strlen(token));
  ::syscall(SYS_exit_group, 0);
}

// gumbo's allocator in the child: blocks from the front of the budget, never handed back (the
// child ends right after the parse). Past the budget the child reports and ends: gumbo checks
// no allocation, so failing one is no way out.
void* budgetAllocate(void* userdata, size_t size) {
  auto* child = static_cast<Child*>(userdata);
  constexpr size_t kAlign = alignof(std::max_align_t);
  const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
  if (rounded < size || rounded > child->arenaSize - child->used) {
    report(*child, kTooLarge);
    return nullptr;  // not reached
  }
  void* block = child->arena + child->used;
  child->used += rounded;
  return block;
}

void budgetFree(void*, void*) {}

const GumboVector* childrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

// The token of `node` if it is an <input name="__RequestVerificationToken"> with a value.
const char* tokenOf(const GumboNode* node) {
  if ((node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) ||
      node->v.element.tag != GUMBO_TAG_INPUT) {
    return nullptr;
  }
  const GumboAttribute* name = gumbo_get_attribute(&node->v.element.attributes, "name");
  if (name == nullptr || std::strcmp(name->value, "__RequestVerificationToken") != 0) {
    return nullptr;
  }
  const GumboAttribute* value = gumbo_get_attribute(&node->v.element.attributes, "value");
  return value != nullptr && value->value[0] != '\0' ? value->value : nullptr;
}

// Parse errors are never read; keeping them (each with a copy of the open-element stack)
// would cost memory and time quadratic in the nesting depth.
GumboOptions parseOptions() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

struct Walked {
  char status;                  // kFound, kNone, kTooDeep or kBroken
  const char* token = nullptr;  // with kFound: in the tree's memory
};

// The first token of the tree in document order (each element before its children). The whole
// tree is walked, so that a page deeper than the limit is refused wherever its token stands.
// The walk climbs back through the parent links: it needs no memory of its own.
Walked walk(const GumboOutput& doc, size_t maxDepth) {
  const GumboNode* const root = doc.document;
  const GumboNode* node = root;
  const char* token = nullptr;
  size_t depth = 0;
  for (;;) {
    if (depth > maxDepth) return {kTooDeep};
    if (token == nullptr) token = tokenOf(node);
    const GumboVector* kids = childrenOf(node);
    if (kids != nullptr && kids->length > 0) {
      node = static_cast<const GumboNode*>(kids->data[0]);
      ++depth;
      continue;
    }
    // No children: on to the next sibling of the nearest ancestor that has one.
    for (;;) {
      if (node == root) return token != nullptr ? Walked{kFound, token} : Walked{kNone};
      const GumboNode* parent = node->parent;
      const GumboVector* siblings = parent != nullptr ? childrenOf(parent) : nullptr;
      const size_t at = node->index_within_parent;
      if (siblings == nullptr || at >= siblings->length || siblings->data[at] != node) {
        return {kBroken};
      }
      if (at + 1 < siblings->length) {
        node = static_cast<const GumboNode*>(siblings->data[at + 1]);
        break;
      }
      node = parent;
      --depth;
    }
  }
}

// The child: parses the page within its budget and reports what the walk found.
int parseAndReport(void* arg) {
  Child& child = *static_cast<Child*>(arg);
  // The child holds a copy of everything the process knows, secrets included: it must never
  // leave a core file behind.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  GumboOptions options = parseOptions();
  options.allocator = budgetAllocate;
  options.deallocator = budgetFree;
  options.userdata = &child;
  const GumboOutput* doc =
      gumbo_parse_with_options(&options, child.page.data(), child.page.size());
  const Walked found = doc != nullptr ? walk(*doc, child.maxDepth) : Walked{kBroken};
  report(child, found.status, found.token);
  return 1;  // not reached
}

// A page this short, with this few tags, cannot take gumbo far: fewer elements, formatting
// elements to re-open and levels than it has "<", each re-opened at most once per tag, and
// little text to walk that stack for. It costs milliseconds and a few megabytes at most, and
// is parsed in this process, sparing the child for the pages that need one.
constexpr size_t kInProcessBytes = 64 << 10;
constexpr size_t kInProcessTags = 256;

bool parsedInProcess(std::string_view page, const PageLimits& limits) {
  return page.size() <= kInProcessBytes &&
         static_cast<size_t>(std::count(page.begin(), page.end(), '<')) < kInProcessTags &&
         limits.maxDepth >= kInProcessTags;
}

Result<std::string> answerOf(const Walked& found, size_t maxDepth) {
  switch (found.status) {
    case kFound:
      return std::string(found.token);
    case kNone:
      return std::string();
    case kTooDeep:
      return Error("token page nests deeper than " + std::to_string(maxDepth) + " elements");
    default:
      return Error("token page could not be parsed");
  }
}

Result<std::string> parseHere(std::string_view page, const PageLimits& limits) {
  const GumboOptions options = parseOptions();
  struct Destroy {
    void operator()(GumboOutput* doc) const { gumbo_destroy_output(&kGumboDefaultOptions, doc); }
  };
  std::unique_ptr<GumboOutput, Destroy> doc(
      gumbo_parse_with_options(&options, page.data(), page.size()));
  if (!doc) return Error("token page could not be parsed");
  return answerOf(walk(*doc, limits.maxDepth), limits.maxDepth);
}

// The parse child from its start to reaping; a child still running when this goes is killed.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  ~ChildProcess() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int out() const { return out_; }
  // Reaps the child; its wait status, or -1 when it cannot be had.
  int Wait() {
    int status = -1;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  int out_;
};

std::string seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

Result<std::string> findVerificationToken(std::string_view html, const PageLimits& limits) {
  const std::string_view text = TrimSpace(html);
  if (text.size() > limits.maxBytes) {
    return Error("token page is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (text.empty()) return std::string();
  if (parsedInProcess(text, limits)) return parseHere(text, limits);

  const size_t budget = memoryBudget(limits, text.size());
  Mapping arena(budget);
  Mapping stack(kParseStackBytes);
  if (!arena.ok() || !stack.ok()) {
    return Error(std::string("token page could not be parsed: mmap: ") + std::strerror(errno));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error(std::string("token page could not be parsed: pipe: ") + std::strerror(errno));
  }
  Child job{text, limits.maxDepth, arena.begin(), arena.size(), 0, fds[1]};
  // A process of its own (no CLONE_VM): it starts in parseAndReport on the new stack, which
  // grows down from its end, and its end reaches us as SIGCHLD like any child's.
  const pid_t pid = ::clone(parseAndReport, stack.begin() + stack.size(), SIGCHLD, &job);
  const int cloneErr = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return Error(std::string("token page could not be parsed: clone: ") + std::strerror(cloneErr));
  }
  ChildProcess child(pid, fds[0]);

  // The answer: a status byte and the token, which decoding can make at most three times as
  // long as the page (a NUL byte becomes U+FFFD).
  const size_t maxAnswer = 3 * text.size() + 1;
  const auto deadline = std::chrono::steady_clock::now() + limits.parseTime;
  std::string answer;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error("token page took longer than " + seconds(limits.parseTime) + " to parse");
    }
    pollfd p{child.out(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      return Error(std::string("token page could not be parsed: poll: ") + std::strerror(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    const ssize_t n = ::read(child.out(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > maxAnswer) break;  // more than a child of ours ever sends
  }
  const int status = child.Wait();

  if (answer.empty() || answer.size() > maxAnswer) {
    if (status >= 0 && WIFSIGNALED(status)) {
      return Error("token page could not be parsed: the parser ended on signal " +
                   std::to_string(WTERMSIG(status)));
    }
    return Error("token page could not be parsed");
  }
  if (answer[0] == kTooLarge) {
    return Error("token page needs more than " + std::to_string(budget) +
                 " bytes of memory to parse");
  }
  if (answer[0] != kFound) return answerOf({answer[0]}, limits.maxDepth);
  return answer.substr(1);
}

Result<std::string> getVerificationToken(http::Session& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto response = client.Do(request);
  if (!response) return std::move(response).error();
  return findVerificationToken(response->body);
}

}  // namespace zavrin::client
