// A stand-in for libFuzzer's driver where the compiler has none (g++): runs the target over every
// file named on the command line (directories are walked), then over a bounded number of inputs
// made by mutating those files with a deterministic pseudo-random generator, so that a run is
// repeatable from its seed. A crash (signal, failed check, sanitizer report) is reported with the
// input that caused it, which is also written to a file for replay.
//
//   <target>_replay [--mutations N] [--seed S] [--max-seconds T] [--max-len L]
//                   [--timeout SECONDS] [--crash-file PATH] PATH...
// --timeout (default 25 s, 0 for none) bounds the time of a single input.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using Bytes = std::vector<uint8_t>;

// What the crash report needs, kept where an async-signal-safe handler can reach it.
struct Current {
  const uint8_t* data = nullptr;
  size_t size = 0;
  const char* source = "";  // the corpus file, or "" for a mutated input
  uint64_t mutation = 0;    // 1-based number of the mutated input, 0 for a corpus file
  uint64_t seed = 0;
  const char* crashFile = nullptr;
};
Current current;

void writeText(const char* s) {
  ssize_t ignored = ::write(2, s, std::strlen(s));
  (void)ignored;
}

void writeNumber(uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  writeText(p);
}

// Async-signal-safe: only write(2) and open(2).
void reportCrash() {
  static volatile sig_atomic_t reported = 0;
  if (reported) return;
  reported = 1;
  writeText("\n==== fuzz replay: crash on ");
  if (current.mutation == 0) {
    writeText("corpus file ");
    writeText(current.source);
  } else {
    writeText("mutated input #");
    writeNumber(current.mutation);
    writeText(" of seed ");
    writeNumber(current.seed);
  }
  writeText(" (");
  writeNumber(current.size);
  writeText(" bytes)");
  if (current.crashFile != nullptr) {
    int fd = ::open(current.crashFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      size_t done = 0;
      while (done < current.size) {
        ssize_t n = ::write(fd, current.data + done, current.size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      writeText(", input written to ");
      writeText(current.crashFile);
    }
  }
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

// An input that runs past --timeout counts as a crash, as in libFuzzer: hangs and blow-ups in
// time are findings too. The abort reports the input (and, sanitized, the stack where it was).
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

// xorshift64*: small, fast and the same on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Uniform enough in [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// Fragments that matter to the formats the targets read (PEM, JSON, HTML, JWT, YAML, UTF-8).
constexpr std::string_view kTokens[] = {
    "-----BEGIN CERTIFICATE REQUEST-----\n", "-----END CERTIFICATE REQUEST-----\n", "MII",
    "{", "}", "[", "]", "\"\"", ":", ",", "null", "true", "false", "0", "-1", "1e999", "1.5",
    "9223372036854775808", "\\u0000", "\\ud800", "\"id\":", "\"exp\":", "\"domains\":",
    "\"orders\":", "<input name=\"__RequestVerificationToken\" value=\"", "<template>", "<!--",
    "&amp;", "</", ">", "eyJ", ".", "==", "- ", ": ", "\n", "  ", "&a ", "*a", "!!binary ",
    "? ", "|\n", "---\n", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBF\xBD", "\xF4\x90\x80\x80",
    "\xED\xA0\x80", "\xC0\xAF", "\x7F", "\x1B",
};

constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xC0, 0xE0, 0xF0, ' ', '\t',
                                    '\n', '\r', '"', '\\', '=', '<', '>', '{', '}', '[', ']',
                                    ':', ',', '.', '-', '/', '&', '#', '%', '+'};

void mutate(Bytes& b, const std::vector<Bytes>& corpus, Rng& rng, size_t maxLen) {
  const size_t steps = 1 + rng.Below(4);
  for (size_t s = 0; s < steps; ++s) {
    switch (rng.Below(8)) {
      case 0:  // flip one bit
        if (!b.empty()) b[rng.Below(b.size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
        break;
      case 1:  // any byte
        if (!b.empty()) b[rng.Below(b.size())] = static_cast<uint8_t>(rng.Next());
        break;
      case 2:  // a byte that means something to one of the formats
        if (!b.empty()) {
          b[rng.Below(b.size())] = kInteresting[rng.Below(std::size(kInteresting))];
        }
        break;
      case 3: {  // insert a few random bytes
        const size_t at = rng.Below(b.size() + 1);
        const size_t n = 1 + rng.Below(4);
        for (size_t k = 0; k < n; ++k) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng.Next()));
        }
        break;
      }
      case 4: {  // delete a range
        if (b.empty()) break;
        const size_t at = rng.Below(b.size());
        const size_t n = 1 + rng.Below(std::min<size_t>(b.size() - at, 64));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // copy a range elsewhere (repeats structure: nesting, lists)
        if (b.empty()) break;
        const size_t from = rng.Below(b.size());
        const size_t n = 1 + rng.Below(std::min<size_t>(b.size() - from, 256));
        const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(from + n));
        const size_t at = rng.Below(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 6: {  // splice: our head, another input's tail
        if (corpus.empty()) break;
        const Bytes& other = corpus[rng.Below(corpus.size())];
        const size_t cut = rng.Below(b.size() + 1);
        const size_t from = rng.Below(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // insert a format token
        const std::string_view t = kTokens[rng.Below(std::size(kTokens))];
        const size_t at = rng.Below(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
        break;
      }
    }
  }
  if (b.size() > maxLen) b.resize(maxLen);
}

// Runs the target on a heap copy of exactly `input.size()` bytes, so that a read past the end
// is caught by AddressSanitizer.
unsigned timeoutSeconds = 25;

void runOne(const Bytes& input) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  current.data = copy.get();
  current.size = input.size();
  ::alarm(timeoutSeconds);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  ::alarm(0);
  current.data = nullptr;
  current.size = 0;
}

bool readFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--mutations N] [--seed S] [--max-seconds T] [--max-len L]\n"
               "       [--timeout SECONDS] [--crash-file PATH] PATH...\n",
               argv0);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mutations = 1000;
  uint64_t seed = 1;
  double maxSeconds = 3;
  size_t maxLen = 4096;
  std::string crashFile = std::string("crash-") + std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (arg == "--mutations") {
      mutations = std::strtoull(next(), nullptr, 10);
    } else if (arg == "--seed") {
      seed = std::strtoull(next(), nullptr, 10);
    } else if (arg == "--max-seconds") {
      maxSeconds = std::strtod(next(), nullptr);
    } else if (arg == "--max-len") {
      maxLen = std::strtoull(next(), nullptr, 10);
    } else if (arg == "--timeout") {
      timeoutSeconds = static_cast<unsigned>(std::strtoul(next(), nullptr, 10));
    } else if (arg == "--crash-file") {
      crashFile = next();
    } else if (arg.starts_with("--")) {
      usage(argv[0]);
    } else {
      paths.emplace_back(arg);
    }
  }
  current.seed = seed;
  current.crashFile = crashFile.empty() ? nullptr : crashFile.c_str();
  installCrashReport();

  // Collect the corpus, in a stable order.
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

  std::vector<Bytes> corpus;
  std::vector<std::string> names;
  for (const auto& f : files) {
    Bytes b;
    if (!readFile(f, b)) {
      std::fprintf(stderr, "%s: cannot read\n", f.c_str());
      return 2;
    }
    corpus.push_back(std::move(b));
    names.push_back(f.string());
  }

  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < corpus.size(); ++i) {
    current.source = names[i].c_str();
    runOne(corpus[i]);
  }

  Rng rng(seed);
  Bytes last;
  uint64_t done = 0;
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(maxSeconds));
  while (done < mutations && std::chrono::steady_clock::now() < deadline) {
    // Mostly fresh mutants of the corpus, sometimes a mutant of the previous one to go deeper.
    Bytes input;
    if (!last.empty() && rng.Below(4) == 0) {
      input = last;
    } else if (!corpus.empty()) {
      input = corpus[rng.Below(corpus.size())];
    }
    mutate(input, corpus, rng, maxLen);
    current.source = "";
    current.mutation = ++done;
    runOne(input);
    last = std::move(input);
  }
  current.mutation = 0;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu corpus inputs and %llu mutated inputs (seed %llu) in %.2fs, no crash\n",
              std::filesystem::path(argv[0]).filename().c_str(), corpus.size(),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(seed),
              seconds);
  return 0;
}
