// The anti-forgery token page. The page is the first answer of every login, from a server the
// tool has not yet authenticated to, so a hostile page must not crash, stall or swell the
// process. The installed gumbo has no limits of its own: its tree construction takes time and
// memory quadratic in the nesting of some pages (200,000 nested <b> take 14 s; a few thousand
// formatting elements re-opened after each paragraph take gigabytes), and it frees a tree, or a
// <frameset> replacing a deep body, by recursion as deep as the tree. So the page is parsed in
// a short-lived child process: its allocations are counted against a budget, it runs on a
// stack larger than any tree that budget allows, and it is killed when it outlasts its time.
// The child sends back one status byte and the token; the parent never runs gumbo itself.
#include <fcntl.h>
#include <gumbo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// What the child reports in its first byte.
constexpr char kFound = 'T';     // the token follows
constexpr char kNone = 'N';      // no token on the page
constexpr char kTooDeep = 'D';   // the tree nests deeper than the limit
constexpr char kTooLarge = 'M';  // the parse needed more memory than the budget

// Every tree the memory budget allows fits this stack, even freed by recursion one level per
// element (gumbo's node is 128 bytes, a level of that recursion well under 100). Only the pages
// touched are ever backed by memory.
constexpr size_t kParseStackBytes = size_t{256} << 20;

struct Child {
  std::string_view page;
  PageLimits limits;
  size_t budget;    // bytes gumbo may hold at once
  int out;          // write end of the pipe to the parent
  size_t live = 0;  // bytes gumbo holds now
};

size_t memoryBudget(const PageLimits& limits, size_t pageBytes) {
  return limits.memoryBaseBytes + limits.memoryPerPageByte * pageBytes;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent is gone; nothing is waiting for the answer
    data.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void report(const Child& child, char status, std::string_view token = {}) {
  std::string message(1, status);
  message.append(token);
  writeAll(child.out, message);
  ::_exit(0);
}

// gumbo's allocator in the child: each block carries its size in front, so that the bytes
// gumbo holds are known at every moment. Past the budget the child reports and ends: gumbo
// checks no allocation, so failing one is no way out.
constexpr size_t kHeader = alignof(std::max_align_t);

void* budgetAllocate(void* userdata, size_t size) {
  auto* child = static_cast<Child*>(userdata);
  if (size > child->budget - child->live) report(*child, kTooLarge);
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) report(*child, kTooLarge);
  std::memcpy(block, &size, sizeof size);
  child->live += size;
  return block + kHeader;
}

void budgetFree(void* userdata, void* ptr) {
  if (ptr == nullptr) return;
  auto* child = static_cast<Child*>(userdata);
  unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  child->live -= size;
  std::free(block);
}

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

// Parses the page and reports the token. The whole tree is walked, so that a page deeper than
// the limit is refused wherever its token stands.
[[noreturn]] void parseAndReport(Child& child) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = budgetAllocate;
  options.deallocator = budgetFree;
  options.userdata = &child;
  // Parse errors are never read; keeping them (each with a copy of the open-element stack)
  // would cost memory and time quadratic in the nesting depth.
  options.max_errors = 0;
  // Never destroyed: the child ends right after the walk, and gumbo's destructor recurses.
  GumboOutput* doc = gumbo_parse_with_options(&options, child.page.data(), child.page.size());
  if (doc == nullptr) ::_exit(1);

  // Depth-first in document order, each element before its children: an explicit stack with
  // the children pushed in reverse.
  std::vector<std::pair<const GumboNode*, size_t>> stack{{doc->document, 0}};
  const char* token = nullptr;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > child.limits.maxDepth) report(child, kTooDeep);
    if (token == nullptr &&
        (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) &&
        node->v.element.tag == GUMBO_TAG_INPUT) {
      const GumboAttribute* name = gumbo_get_attribute(&node->v.element.attributes, "name");
      if (name != nullptr && std::strcmp(name->value, "__RequestVerificationToken") == 0) {
        const GumboAttribute* value = gumbo_get_attribute(&node->v.element.attributes, "value");
        if (value != nullptr && value->value[0] != '\0') token = value->value;
      }
    }
    if (const GumboVector* kids = childrenOf(node)) {
      for (unsigned i = kids->length; i > 0; --i) {
        stack.emplace_back(static_cast<const GumboNode*>(kids->data[i - 1]), depth + 1);
      }
    }
  }
  if (token == nullptr) report(child, kNone);
  report(child, kFound, token);
}

void* parseThread(void* arg) {
  try {
    parseAndReport(*static_cast<Child*>(arg));
  } catch (...) {
    ::_exit(1);  // nothing reported: the parent says the page could not be parsed
  }
}

[[noreturn]] void runChild(Child& child) {
  // The child holds a copy of everything the process knows, secrets included: it must never
  // leave a core file behind.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kParseStackBytes) == 0 &&
      pthread_create(&thread, &attr, parseThread, &child) == 0) {
    pthread_join(thread, nullptr);
  }
  ::_exit(1);
}

// The parse child from fork to reaping; a child still running when this goes is killed.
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

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error(std::string("token page could not be parsed: pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(std::string("token page could not be parsed: fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    Child child{text, limits, memoryBudget(limits, text.size()), fds[1]};
    runChild(child);
  }
  ::close(fds[1]);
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
  switch (answer[0]) {
    case kFound:
      return answer.substr(1);
    case kNone:
      return std::string();
    case kTooDeep:
      return Error("token page nests deeper than " + std::to_string(limits.maxDepth) +
                   " elements");
    case kTooLarge:
      return Error("token page needs more than " +
                   std::to_string(memoryBudget(limits, text.size())) + " bytes of memory to parse");
    default:
      return Error("token page could not be parsed");
  }
}

Result<std::string> getVerificationToken(http::Session& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto response = client.Do(request);
  if (!response) return std::move(response).error();
  return findVerificationToken(response->body);
}

}  // namespace zavrin::client
