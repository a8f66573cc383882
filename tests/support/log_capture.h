// Test helpers around the process-wide logger and the text it writes. Not thread-safe to create;
// a LogCapture's text may be read while other threads log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace zavrin::testsupport {

// Collects everything the logger writes while alive; the logger's own sink is restored after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What has been logged so far.
  std::string Text();

 private:
  std::mutex mu_;
  std::string text_;
};

// How many times `needle` (not empty) occurs in `text`, overlapping occurrences included.
int CountOf(std::string_view text, std::string_view needle);

}  // namespace zavrin::testsupport
