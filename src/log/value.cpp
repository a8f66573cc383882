// Text forms of attribute values: numbers, points in time, durations, records and lists.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "log/local_time.h"
#include "log/log.h"
#include "log/time.h"

namespace zavrin::log {
namespace {

// The fewest decimal digits that read back as the same double, written in exponent form when
// the decimal exponent is below -4 or at least 6, with a signed exponent of at least two digits
// ("1e+06", "1.5e-07", "1.2345e+300"), as plain decimals otherwise ("0.0001", "123456.5", "42");
// NaN, +Inf and -Inf for the values that are no number.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int nd = static_cast<int>(digits.size());

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += '0';
  } else {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[i] : '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[i];
  }
  return out;
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of `tail`, and returns v / 10^prec.
uint64_t prependFraction(std::string& tail, uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (printed) tail.insert(0, "." + frac);
  return v;
}

// A duration in the units that fit it: below one second one number in ns, µs or ms with the
// fraction it needs ("800ns", "1.5µs", "300ms"); from one second on hours, minutes and seconds,
// the leading zero units left out and only the seconds with a fraction ("1.5s", "5m0s",
// "1h30m0s", "2h0m0.25s"); "0s" for zero, and a "-" in front of a negative duration.
std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = prependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

// RFC 3339 with exactly three fraction digits and the local offset, "Z" for zero; a year outside
// 0000..9999 has its sign and all its digits ("-0001", "10000").
std::string formatTime(int64_t secs, int millis) {
  const struct tm tm = LocalTime(static_cast<time_t>(secs));
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02d.%03d",
                          year < 0 ? "-" : "", year < 0 ? -year : year, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string out(buf, static_cast<size_t>(len));
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    long zone = tm.tm_gmtoff / 60;  // whole minutes; RFC 3339 has no seconds in the offset
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    len = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, zone / 60, zone % 60);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// Milliseconds are truncated towards the past: -1.5 s is 23:59:58.500.
std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  return formatTime(secs, static_cast<int>(frac));
}

template <typename T>
std::string formatInt(T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// The calendar of struct tm counts years in an int: beyond about 6.7e16 seconds from 1970 it
// cannot hold the year, so the bound sits a little inside that.
std::string TimeText(WideTime t) {
  const double seconds = t.time_since_epoch().count();
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 6.7e16) return formatFloat(seconds);
  const double whole = std::floor(seconds);
  const int millis = std::clamp(static_cast<int>(std::floor((seconds - whole) * 1000)), 0, 999);
  return formatTime(static_cast<int64_t>(whole), millis);
}

Value::Value(long long v) : text_(formatInt(v)) {}
Value::Value(unsigned long long v) : text_(formatInt(v)) {}
Value::Value(double v) : text_(formatFloat(v)) {}
Value::Value(std::chrono::system_clock::time_point t) : text_(formatTime(t)) {}
Value::Value(std::chrono::nanoseconds d) : text_(formatDuration(d)) {}

Value Value::Nil() { return Value("<nil>", false); }

Value Value::Record(const std::vector<Field>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i].name;
    out += ':';
    out += fields[i].value.text();
  }
  out += '}';
  return Value(std::move(out), true);
}

Value Value::List(const std::vector<Value>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i].text();
  }
  out += ']';
  return Value(std::move(out), true);
}

Value Value::List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return Value(std::move(out), true);
}

std::string Value::Rendered() const { return quotable_ ? QuoteIfNeeded(text_) : text_; }

Value Value::Redacted() const { return quotable_ ? Value(Redact(text_), true) : *this; }

}  // namespace zavrin::log
