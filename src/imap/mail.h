// The pure half of the mailbox reader: reading one raw mail, its date, the grace rule and the
// choice between codes for one domain. No I/O; thread-safe (a CodeMatcher is read-only).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "imap/imap.h"

namespace re2 {
class RE2;
}

namespace zavrin::imap {

// The Subject text that marks the CA's validation mails.
inline constexpr std::string_view kValidationSubject = "ZAVRIN - DNS Change Validation";

// The record line the CA writes, HTML-escaped: `example.com. IN TXT &quot;CODE&quot;`.
// Compiled once per fetch call.
class CodeMatcher {
 public:
  CodeMatcher();
  ~CodeMatcher();
  CodeMatcher(const CodeMatcher&) = delete;
  CodeMatcher& operator=(const CodeMatcher&) = delete;

  struct Match {
    std::string domain;  // group 1, white space and leading/trailing dots removed
    std::string code;    // group 2 as it stands
  };
  // The record in `line` (already trimmed), or nothing when the line holds none.
  std::optional<Match> Find(std::string_view line) const;

 private:
  std::unique_ptr<re2::RE2> pattern_;
};

// The codes for `domains` (compared byte for byte, a final dot on a wanted name aside; each
// match names its domain as `domains` writes it) in the inline leaf parts of the raw message,
// in the order they stand. Attachments are skipped; transfer encodings are decoded; a part whose
// content cannot be decoded ends the scan with what was found before it. Fails only when `raw`
// is not a mail at all: its header section is malformed or not ended by an empty line.
[[nodiscard]] Result<std::vector<CodeMatcher::Match>> ExtractCodes(
    std::string_view raw, const std::vector<std::string>& domains, const CodeMatcher& matcher);

// The date of an RFC 5322 Date header text, or UnreadableMailDate() when it cannot be read.
MailDate ParseMailDate(std::string_view text);

// RFC 3339 with milliseconds and the mail's own offset ("Z" for zero), as log lines show it.
std::string FormatMailDate(const MailDate& date);

// How many seconds `date` lies before `validationStart` when that is more than `graceDelta`
// (the mail belongs to an earlier attempt and is ignored); nothing when the mail counts.
std::optional<double> TooEarlyBy(const MailDate& date,
                                 std::chrono::system_clock::time_point validationStart,
                                 int graceDelta);

// Stores `code` for `domain` unless the entry held is from a mail at least as new: the newest
// mail wins, and of mails with equal dates the one met first.
void MergeCode(ValidationCodes& codes, const std::string& domain, const std::string& code,
               const MailDate& date);

}  // namespace zavrin::imap
