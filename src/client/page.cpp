// The anti-forgery token page. The page is the first answer of every login, from a server the
// tool has not yet authenticated to, so a hostile page must not crash, stall or swell the
// process. The installed gumbo has no limits of its own: its tree construction takes time and
// memory quadratic in the nesting of some pages (200,000 nested <b> take 14 s; a few thousand
// formatting elements re-opened after each paragraph take gigabytes), and it frees a tree, or a
// <frameset> replacing a deep body, by recursion as deep as the tree.
//
// So gumbo allocates from an arena of ours that counts the bytes it holds against a budget; past
// it the arena jumps straight back out of the parse and frees every block itself. The tree is
// never handed to gumbo's own destructor: the arena frees it block by block, in time linear in
// its size and without recursion. The parse runs on a thread of its own with a stack large
// enough for gumbo's recursive frees during the parse, and everything it touches belongs to the
// one call, so calls on several threads at once do not meet.
//
// Time cannot be checked as gumbo allocates: some pages keep it busy for a minute between two
// allocations (1.6 MB of nested <template> elements with stray text between them: every
// character scans the open elements). So the parsing thread arms a timer on its own processor
// clock, which signals that thread when the limit is spent; the handler jumps out of the parse
// as the budget does. gumbo's own code takes no lock and owns nothing outside the arena, so
// leaving it at any instruction is safe; only a signal that lands inside our allocator or
// malloc waits until the allocator is about to return.
#include <gumbo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// Every tree the memory budget allows fits this stack, even freed by recursion one level per
// element (gumbo's node is 128 bytes, a level of that recursion well under 100). Only the pages
// touched are ever backed by memory.
constexpr size_t kParseStackBytes = size_t{256} << 20;

size_t memoryBudget(const PageLimits& limits, size_t pageBytes) {
  return limits.memoryBaseBytes + limits.memoryPerPageByte * pageBytes;
}

// Why a parse was cut short; the value handed to longjmp, so never 0.
enum Stop : int { kNotStopped = 0, kOutOfMemory = 1, kOutOfTime = 2 };

// The header in front of every block gumbo holds: the blocks form a doubly linked list, so that
// a block is freed in constant time and all of them at once without help from gumbo.
struct alignas(std::max_align_t) Block {
  Block* prev;
  Block* next;
  size_t size;
};

// The memory of one parse and its limits. Only plain data: it is reached from gumbo's C frames,
// from the timer's signal handler, and jumped out of.
struct Arena {
  Block* head = nullptr;
  size_t live = 0;     // bytes gumbo holds now
  size_t budget = 0;   // bytes gumbo may hold at once
  std::chrono::nanoseconds cpuLimit{0};  // of the parsing thread's processor time
  Stop stop = kNotStopped;
  // Set while the parsing thread is inside arenaAllocate or arenaFree, where the handler must
  // not jump (malloc may hold its lock); the handler then leaves timeUp for them to act on.
  volatile std::sig_atomic_t inAllocator = 0;
  volatile std::sig_atomic_t timeUp = 0;
  sigjmp_buf jump;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head != nullptr) {
      Block* next = head->next;
      std::free(head);
      head = next;
    }
  }
};

[[noreturn]] void stopParse(Arena& arena, Stop why) {
  arena.stop = why;
  arena.inAllocator = 0;
  siglongjmp(arena.jump, why);
}

// The arena of the parse running on this thread, while its jump target is valid; else null.
thread_local Arena* volatile tParsing = nullptr;

// The signal of the parse timers: a real-time signal, so that it is queued for the one thread
// the timer names and never merges with the signals of other code.
int timerSignal() { return SIGRTMIN + 4; }

void onParseTimer(int) {
  Arena* arena = tParsing;
  if (arena == nullptr) return;  // the parse ended as the timer fired
  arena->timeUp = 1;
  if (!arena->inAllocator) stopParse(*arena, kOutOfTime);
}

// Installs the handler once for the process; false when that failed.
bool installTimerHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onParseTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = ::sigaction(timerSignal(), &action, nullptr) == 0;
  });
  return installed;
}

// The allocator's way in and out. Between the two the handler leaves a spent time limit to
// leaveAllocator, which stops the parse just before the allocator would return to gumbo.
void enterAllocator(Arena& arena) {
  arena.inAllocator = 1;
  if (arena.timeUp) stopParse(arena, kOutOfTime);
}
void leaveAllocator(Arena& arena) {
  arena.inAllocator = 0;
  if (arena.timeUp) stopParse(arena, kOutOfTime);
}

// gumbo's allocator. gumbo checks no allocation, so failing one is no way out: past a limit this
// jumps back to the sigsetjmp in parseWithin. Between the two lie only gumbo's C frames and
// these functions, which hold no object with a destructor; the arena frees what gumbo leaves
// behind.
void* arenaAllocate(void* userdata, size_t size) {
  Arena& arena = *static_cast<Arena*>(userdata);
  enterAllocator(arena);
  if (size > arena.budget - arena.live) stopParse(arena, kOutOfMemory);
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (block == nullptr) stopParse(arena, kOutOfMemory);
  block->prev = nullptr;
  block->next = arena.head;
  block->size = size;
  if (arena.head != nullptr) arena.head->prev = block;
  arena.head = block;
  arena.live += size;
  leaveAllocator(arena);
  return block + 1;
}

void arenaFree(void* userdata, void* ptr) {
  if (ptr == nullptr) return;
  Arena& arena = *static_cast<Arena*>(userdata);
  enterAllocator(arena);
  Block* block = static_cast<Block*>(ptr) - 1;
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else {
    arena.head = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  arena.live -= block->size;
  std::free(block);
  leaveAllocator(arena);
}

struct ParseJob {
  std::string_view page;
  Arena* arena;
  GumboOutput* output = nullptr;  // set when the parse ran to its end
  int timerError = 0;             // errno when the time limit could not be armed
};

// A timer on the calling thread's processor clock that sends timerSignal() to that thread once
// `limit` of its processor time is spent; deleted on every path.
class CPUTimer {
 public:
  explicit CPUTimer(std::chrono::nanoseconds limit) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = timerSignal();
    // The thread to signal; this glibc names the member only in its union.
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) {
      error_ = errno;
      return;
    }
    armed_ = true;
    itimerspec expiry{};  // once, after `limit`; no interval
    const auto ns = std::max<int64_t>(1, limit.count());
    expiry.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    expiry.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (::timer_settime(timer_, 0, &expiry, nullptr) != 0) error_ = errno;
  }
  ~CPUTimer() {
    if (armed_) ::timer_delete(timer_);
  }
  CPUTimer(const CPUTimer&) = delete;
  CPUTimer& operator=(const CPUTimer&) = delete;
  int error() const { return error_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
  int error_ = 0;
};

// The parse itself, between the jump target and the timer. Plain C work only: nothing here can
// throw, and no object with a destructor is live across the sigsetjmp.
void parseWithin(ParseJob* job, const GumboOptions& options) {
  Arena* arena = job->arena;
  if (sigsetjmp(arena->jump, 1) == 0) {
    tParsing = arena;
    job->output = gumbo_parse_with_options(&options, job->page.data(), job->page.size());
  }
  tParsing = nullptr;
}

// The parsing thread.
void* runParse(void* arg) {
  ParseJob* job = static_cast<ParseJob*>(arg);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arenaAllocate;
  options.deallocator = arenaFree;
  options.userdata = job->arena;
  // Parse errors are never read; keeping them (each with a copy of the open-element stack)
  // would cost memory and time quadratic in the nesting depth.
  options.max_errors = 0;
  CPUTimer timer(job->arena->cpuLimit);
  if (timer.error() != 0) {
    job->timerError = timer.error();
    return nullptr;
  }
  parseWithin(job, options);
  return nullptr;
}

// pthread attributes, destroyed on every path.
class ThreadAttr {
 public:
  ThreadAttr() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_;
};

// Runs the parse on a thread with a large stack and waits for it. An error when no such thread
// or no timer for it can be had.
Result<GumboOutput*> parseBounded(std::string_view page, Arena& arena) {
  if (!installTimerHandler()) {
    return Error(std::string("token page could not be parsed: no time limit: ") +
                 std::strerror(errno));
  }
  ParseJob job{page, &arena};
  ThreadAttr attr;
  int err = attr.ok() ? pthread_attr_setstacksize(attr.get(), kParseStackBytes) : EINVAL;
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, attr.get(), runParse, &job);
  if (err != 0) {
    return Error(std::string("token page could not be parsed: no parsing thread: ") +
                 std::strerror(err));
  }
  pthread_join(thread, nullptr);
  if (job.timerError != 0) {
    return Error(std::string("token page could not be parsed: no time limit: ") +
                 std::strerror(job.timerError));
  }
  return job.output;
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

  Arena arena;  // declared before the walk below, which reads the tree it holds
  arena.budget = memoryBudget(limits, text.size());
  arena.cpuLimit = limits.parseTime;
  auto parsed = parseBounded(text, arena);
  if (!parsed) return std::move(parsed).error();
  switch (arena.stop) {
    case kOutOfTime:
      return Error("token page took longer than " + seconds(limits.parseTime) + " to parse");
    case kOutOfMemory:
      return Error("token page needs more than " + std::to_string(arena.budget) +
                   " bytes of memory to parse");
    case kNotStopped:
      break;
  }
  const GumboOutput* doc = *parsed;
  if (doc == nullptr) return Error("token page could not be parsed");

  // Depth-first in document order, each element before its children: an explicit stack with
  // the children pushed in reverse. The whole tree is walked, so that a page deeper than the
  // limit is refused wherever its token stands.
  std::vector<std::pair<const GumboNode*, size_t>> stack{{doc->document, 0}};
  const char* token = nullptr;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > limits.maxDepth) {
      return Error("token page nests deeper than " + std::to_string(limits.maxDepth) +
                   " elements");
    }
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
  return std::string(token == nullptr ? "" : token);
}

Result<std::string> getVerificationToken(http::Session& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto response = client.Do(request);
  if (!response) return std::move(response).error();
  return findVerificationToken(response->body);
}

}  // namespace zavrin::client
