// Points in time too far from 1970 for std::chrono::system_clock::time_point (which counts
// nanoseconds in 64 bits, about 292 years either way): a login token may claim any expiry.
// Plain functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace zavrin::log {

// Seconds since 1970-01-01T00:00:00Z, fractions allowed, in the full range of a double.
using WideTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The log text of `t`, as a point in time is written (RFC 3339, milliseconds, local offset), with
// a year past 9999 written in full: 9999999999 s is "2286-11-20T17:46:39.000Z" in UTC, 1e12 s
// "33658-09-27T01:46:40.000Z". A point beyond the years the C library's calendar can count (more
// than about two billion years away), or not finite, is written as its seconds in the log's
// number form, e.g. "1e+300". Never quoted.
std::string TimeText(WideTime t);

}  // namespace zavrin::log
