// Module-internal: broken-down local time, honouring TZ as it was when first used.
#pragma once

#include <ctime>

namespace zavrin::log {

// localtime_r need not read TZ itself (POSIX), so tzset runs once before the first conversion.
inline struct tm LocalTime(time_t t) {
  static const bool tzReady = (tzset(), true);
  (void)tzReady;
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace zavrin::log
