// The log line and its sink. Each line is formatted whole, then handed to the sink in one call
// under one process-wide lock, so lines from several threads never cut into each other.
#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "base/write_all.h"
#include "log/local_time.h"

namespace zavrin::log {
namespace {

using Sink = std::function<void(std::string_view)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Guards the writes and the sink. A constant-initialised mutex and plain pointers keep the
// logger usable from static constructors and destructors and cost nothing at start-up.
std::mutex g_writeMutex;
Sink* g_sink = nullptr;
std::mutex g_clockMutex;
Clock* g_clock = nullptr;
std::atomic<Level> g_threshold{Level::kInfo};

// One write(2) per line to file descriptor 2, unbuffered so that nothing is lost when the
// process ends; resumed after a signal and after a short write. A failure has nowhere left
// to be reported.
void writeStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text, "/dev/stderr"); }

void emit(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  if (g_sink != nullptr) {
    (*g_sink)(text);
  } else {
    writeStderr(text);
  }
}

std::chrono::system_clock::time_point now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock != nullptr ? (*g_clock)() : std::chrono::system_clock::now();
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view message, const std::vector<Attr>& attrs) {
  const struct tm tm = LocalTime(std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t)));
  // Local time, four-digit year and two digits for every other field: "2026/12/21 06:44:01 ".
  char stamp[32];
  const int len = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(64 + message.size() + attrs.size() * 24);
  line.append(stamp, static_cast<size_t>(len));
  line += levelName(level);
  line += ' ';
  // Each text is redacted before it is quoted, so that a secret (or a member holding one)
  // is found in the form it was learned in, not behind the quoting's escapes.
  line += Redact(message);
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += a.value.Redacted().Rendered();
  }
  line += '\n';
  return line;
}

void SetQuiet(bool quiet) { g_threshold.store(quiet ? Level::kWarn : Level::kInfo); }

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level < g_threshold.load(std::memory_order_relaxed)) return;
  emit(FormatLine(now(), level, message, std::vector<Attr>(attrs)));
}

void Log(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  if (level < g_threshold.load(std::memory_order_relaxed)) return;
  emit(FormatLine(now(), level, message, attrs));
}

void WriteRaw(std::string_view text) { emit(EscapeControls(Redact(text))); }

void SetSinkForTesting(Sink sink) {
  Sink* fresh = sink ? new Sink(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_writeMutex);
  delete g_sink;
  g_sink = fresh;
}

void SetClockForTesting(Clock clock) {
  Clock* fresh = clock ? new Clock(std::move(clock)) : nullptr;
  std::lock_guard<std::mutex> lock(g_clockMutex);
  delete g_clock;
  g_clock = fresh;
}

}  // namespace zavrin::log
