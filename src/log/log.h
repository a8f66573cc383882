// The process-wide structured logger: one line per event on standard error, the local date and
// time as year/month/day hour:minute:second, then the level, the message and its attributes:
// "2026/12/21 06:44:01 INFO Issued certificate serial=1f". INFO is the lowest level written, or
// WARN in a quiet run.
// Thread-safe: lines from several threads never interleave within a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zavrin::log {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field;

// An attribute value, rendered once to its text form. Text-like values (strings, errors,
// records, lists) are double-quoted with escapes when they are empty or hold a space, "=",
// a quote, a control character or other non-printable text; numbers, booleans, points in
// time and durations never are.
class Value {
 public:
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s) : text_(std::move(s)), quotable_(true) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v);
  Value(unsigned v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
  Value(unsigned long long v);
  Value(double v);
  // An error as its message text.
  Value(const Error& e) : text_(e.message()), quotable_(true) {}
  // A point in time: RFC 3339 with milliseconds and the local offset ("Z" for a zero offset).
  Value(std::chrono::system_clock::time_point t);
  template <typename D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t)
      : Value(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)) {}
  // A duration in hour/minute/second notation: 0s, 1.5µs, 300ms, 1.5s, 5m0s, 1h30m0s.
  Value(std::chrono::nanoseconds d);
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : Value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  // The absent error, written <nil>.
  static Value Nil();
  // A record: fields in name:value form inside braces, separated by spaces.
  static Value Record(const std::vector<Field>& fields);
  // A list: elements inside square brackets, separated by spaces.
  static Value List(const std::vector<Value>& items);
  // A list of texts.
  static Value List(const std::vector<std::string>& items);

  // The plain text of the value (unquoted), as it stands inside records and lists.
  const std::string& text() const { return text_; }
  // The value as written after "key=".
  std::string Rendered() const;
  // The value with its text passed through Redact (numbers and times as they are).
  Value Redacted() const;

 private:
  Value(std::string text, bool quotable) : text_(std::move(text)), quotable_(quotable) {}
  std::string text_;
  bool quotable_ = false;
};

struct Field {
  std::string name;
  Value value;
};

struct Attr {
  std::string key;
  Value value;
};

// Writes one event at `level`. DEBUG events are dropped: the threshold is INFO, or WARN once
// SetQuiet(true) was called.
void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Log(Level level, std::string_view message, const std::vector<Attr>& attrs);

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

// Raises the threshold to WARN (quiet) or sets it back to INFO: a quiet run writes only its
// warnings and errors. Protocol traces (WriteRaw) are written either way. Thread-safe.
void SetQuiet(bool quiet);

// Writes a multi-line text to the log stream (protocol traces), under the same lock as log lines
// so that neither cuts into the other. The text is redacted, and every character but the line
// feed that is not printable is escaped as the quoting of a value escapes it (CR LF ends a line
// as a line feed does), so that what a server sent cannot drive the user's terminal.
void WriteRaw(std::string_view text);

// What stands in the log stream in place of a secret.
inline constexpr std::string_view kMask = "<masked>";

// Adds a secret the process has learned (a password, TOTP seed, token, cookie, API key ...) as
// soon as it learns it. From then on every log line and every WriteRaw text is passed through
// Redact before it is written. Secrets shorter than kMinFreeTextSecret bytes are not searched
// for (a six-digit code would mask ordinary numbers): they are masked where they stand, as
// every value there is. Thread-safe.
void RegisterSecret(std::string_view secret);
inline constexpr size_t kMinFreeTextSecret = 8;

// `text` with kMask in place of
// - every registered secret of at least kMinFreeTextSecret bytes, as it stands, inside a JSON
//   string or percent-encoded;
// - the value of every member, form field or query parameter named password, token,
//   revocationCode, pickupPassword, Authorization, RequestVerificationToken,
//   __RequestVerificationToken, X-API-Key, Cookie or Set-Cookie (any case; JSON strings and
//   numbers, also inside an escaped JSON text; null, true and false are left);
// - the rest of a line "Name: value" for the headers Authorization, RequestVerificationToken,
//   X-API-Key, Cookie and Set-Cookie (any case);
// - the user part of a URL ("https://<masked>@host/").
// Thread-safe.
std::string Redact(std::string_view text);

// `text` with every character but the line feed that is not printable escaped as QuoteIfNeeded
// escapes it (no quotes added, double quotes and backslashes left as they are); a CR LF line
// end becomes a line feed.
std::string EscapeControls(std::string_view text);

// Formats one line (with its final line feed) as Log would write it at time `t`.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level,
                       std::string_view message, const std::vector<Attr>& attrs);

// Quotes `s` when the rule above asks for it (backslash escapes), else returns it unchanged.
std::string QuoteIfNeeded(std::string_view s);

// Tests: replace the sink (default: file descriptor 2) and the clock; pass {} to restore.
// The sink is called under the log lock, once per line or WriteRaw call.
void SetSinkForTesting(std::function<void(std::string_view)> sink);
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace zavrin::log
