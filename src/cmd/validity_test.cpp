#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "cmd/validation.h"
#include "log/log.h"

namespace zavrin::cmd {
namespace {

using namespace std::chrono;

// 2026-03-01T12:00:00Z
const system_clock::time_point kNow = sys_days(year(2026) / 3 / 1) + hours(12);

TEST(Validity, MoreThanThirtyDaysAheadCountsAsValidated) {
  struct Case {
    const char* validity;
    bool validated;
  } cases[] = {
      {"2026-04-01T12:00:00", true},         // 31 days ahead
      {"2026-03-30T12:00:00", false},        // 29 days ahead
      {"2026-03-31T12:00:00", false},        // exactly 30 days: not more
      {"2026-03-31T12:00:01", true},         // one second more
      {"2026-03-31T12:00:00.5", true},       // a fraction of a second counts
      {"2026-03-31T12:00:00.000", false},
      {"2027-01-31T12:00:00", true},
      {"2024-01-31T12:00:00", false},        // in the past
      {"", false},
      {"2027-01-31T12:00:00Z", false},       // a zone letter makes it unreadable
      {"2027-01-31T12:00:00+00:00", false},  // so does an offset
      {"2027-01-31T12:00:00.", false},       // a point without digits
      {"2027-01-31 12:00:00", false},
      {"2027-1-31T12:00:00", false},         // two-digit month
      {"2027-02-30T12:00:00", false},        // no such day
      {"2027-01-31T24:00:00", false},
      {"2027-01-31T12:60:00", false},
      {"2027-01-31", false},
      {" 2027-01-31T12:00:00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidated(c.validity, kNow), c.validated) << c.validity;
}

TEST(Validity, ReadAsUTCWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  tzset();
  EXPECT_TRUE(IsValidated("2026-03-31T12:00:01", kNow));
  EXPECT_FALSE(IsValidated("2026-03-31T11:59:59", kNow));
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// The waits come from the environment by the same strict rule as every other setting there: a
// bad value fails, naming the variable, rather than being ignored.
TEST(ValidationTimings, EnvironmentShortensTheWaits) {
  std::map<std::string, std::string> env;
  config::Getenv getenv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto t = ValidationTimingsFromEnvironment(getenv);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->pollInterval, milliseconds(5000));
  EXPECT_EQ(t->confirmationLimit, milliseconds(300000));

  env = {{"ZAVRIN_VALIDATION_POLL_INTERVAL_MS", "50"}, {"ZAVRIN_VALIDATION_TIMEOUT_MS", ""}};
  t = ValidationTimingsFromEnvironment(getenv);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->pollInterval, milliseconds(50));
  EXPECT_EQ(t->confirmationLimit, milliseconds(300000));

  for (const char* bad : {"nonsense", "0", "-1", "1.5", "0x10", " 5", "86400001"}) {
    SCOPED_TRACE(bad);
    env = {{"ZAVRIN_VALIDATION_TIMEOUT_MS", bad}};
    t = ValidationTimingsFromEnvironment(getenv);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "invalid ZAVRIN_VALIDATION_TIMEOUT_MS " + log::QuoteIfNeeded(bad) +
                                       ": want a whole number of milliseconds from 1 to 86400000");
  }
}

}  // namespace
}  // namespace zavrin::cmd
