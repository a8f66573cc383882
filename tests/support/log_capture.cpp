/*
 * Diverts the process-wide logger into a string while an object lives, with a mutex between
 * writers and Text().
 */
#include "support/log_capture.h"

#include "log/log.h"

namespace zavrin::testsupport {

LogCapture::LogCapture() {
  log::SetSinkForTesting([this](std::string_view s) {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(s);
  });
}

LogCapture::~LogCapture() { log::SetSinkForTesting({}); }

std::string LogCapture::Text() {
  std::lock_guard<std::mutex> g(mu_);
  return text_;
}

int CountOf(std::string_view text, std::string_view needle) {
  int n = 0;
  // Advances one character per match: "aa" in "aaa" counts 2.
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace zavrin::testsupport
