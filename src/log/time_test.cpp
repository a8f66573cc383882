#include "log/time.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace zavrin::log {
namespace {

TEST(WideTime, RendersEveryFiniteSecondCount) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000.5, "2023-11-14T22:13:20.500Z"},
      {4102444800, "2100-01-01T00:00:00.000Z"},
      {9999999999, "2286-11-20T17:46:39.000Z"},   // past the nanosecond clock
      {253402300800, "10000-01-01T00:00:00.000Z"},
      {1e12, "33658-09-27T01:46:40.000Z"},
      {-62135596800, "0001-01-01T00:00:00.000Z"},
      {-62135596801, "0000-12-31T23:59:59.000Z"},  // the year before 1 is 0, then -1
      {-62167219201, "-0001-12-31T23:59:59.000Z"},
      {-1.5, "1969-12-31T23:59:58.500Z"},
      {6e16, "1901326280-05-29T10:40:00.000Z"},
      {1e17, "1e+17"},  // beyond the calendar's years
      {1e300, "1e+300"},
      {-1e300, "-1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeText(WideTime(std::chrono::duration<double>(c.seconds))), c.want) << c.seconds;
  }
  // Within the clock's range the text is the one of an ordinary point in time.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500));
  EXPECT_EQ(TimeText(WideTime(t)), Value(t).Rendered());
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zavrin::log
