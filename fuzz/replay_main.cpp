// The driver of the replay binaries (<target>_replay), built with any compiler: runs the target
// once over every file named on the command line (directories are walked, in name order). ctest
// runs it over the corpora, so that every input a fuzzing run kept, and every crash it found,
// stays checked by the ordinary build. The search for new inputs is libFuzzer's job
// (scripts/fuzz).
//
//   <target>_replay [--timeout SECONDS] PATH...
//
// A crash (signal, failed check, sanitizer report) names the file that caused it. An input that
// runs longer than --timeout (default 10 s, 0 for none) counts as a crash too, and so does one
// allocation of more than 128 MiB, as in the fuzzing runs: the inputs are a few KiB, and a
// parser that asks for that much from them has lost its bounds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define ZAVRIN_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define ZAVRIN_FUZZ_SANITIZED 1
#endif
#endif
#ifdef ZAVRIN_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz/fuzzer.h"

namespace {

// The file being run, where an async-signal-safe handler can reach it.
const char* currentFile = nullptr;

void writeText(const char* s) {
  ssize_t ignored = ::write(2, s, std::strlen(s));
  (void)ignored;
}

// Async-signal-safe: write(2) only.
void reportCrash() {
  static volatile sig_atomic_t reported = 0;
  if (reported || currentFile == nullptr) return;
  reported = 1;
  writeText("\n==== fuzz replay: crash on ");
  writeText(currentFile);
  writeText("\n");
}

void onSignal(int sig) {
#ifdef ZAVRIN_FUZZ_SANITIZED
  __sanitizer_print_stack_trace();  // a failed check or an uncaught exception aborts
#endif
  reportCrash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onAlarm(int) {
  writeText("\n==== fuzz replay: timeout: one input ran longer than the time limit\n");
  ::raise(SIGABRT);
}

void installCrashReport() {
  struct sigaction onTimeout {};
  onTimeout.sa_handler = onAlarm;
  ::sigaction(SIGALRM, &onTimeout, nullptr);
#ifdef ZAVRIN_FUZZ_SANITIZED
  // The sanitizers own SIGSEGV and friends and print the stack; they call this before exiting.
  __sanitizer_set_death_callback(reportCrash);
  const int signals[] = {SIGABRT};
#else
  const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  // A stack overflow needs a stack of its own to report on.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);
#endif
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
}

bool readFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--timeout SECONDS] PATH...\n", argv0);
  std::exit(2);
}

}  // namespace

#ifdef ZAVRIN_FUZZ_SANITIZED
// The sanitizers' allocator enforces the limit and reports the stack of the allocation.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=128:allocator_may_return_null=0";
}
#else
// Every C++ allocation comes here (array and nothrow forms too); the aligned forms keep the
// library's own pair.
void* operator new(size_t size) {
  if (size > (size_t{128} << 20)) {
    writeText("\n==== fuzz replay: one allocation exceeds 128 MiB\n");
    std::abort();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

int main(int argc, char** argv) {
  unsigned timeoutSeconds = 10;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      timeoutSeconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg.starts_with("--")) {
      usage(argv[0]);
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) usage(argv[0]);
  installCrashReport();

  std::vector<std::filesystem::path> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (std::filesystem::exists(p, ec)) {
      files.emplace_back(p);
    } else {
      std::fprintf(stderr, "%s: no such file or directory\n", p.c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end());

  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    std::vector<uint8_t> input;
    if (!readFile(f, input)) {
      std::fprintf(stderr, "%s: cannot read\n", f.c_str());
      return 2;
    }
    // A heap copy of exactly the input's size, so that a read past the end is caught by
    // AddressSanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    const std::string name = f.string();
    currentFile = name.c_str();
    ::alarm(timeoutSeconds);
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    ::alarm(0);
    currentFile = nullptr;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu inputs in %.2fs, no crash\n",
              std::filesystem::path(argv[0]).filename().c_str(), files.size(), seconds);
  return 0;
}
