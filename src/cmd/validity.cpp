// When a domain counts as validated at the CA, and the run's waits from the environment.
#include <optional>
#include <utility>

#include "cmd/validation.h"

namespace zavrin::cmd {
namespace {

using namespace std::chrono;

constexpr seconds kValidityMargin{30 * 24 * 3600};

// Exactly `n` ASCII digits at `text[at]`.
std::optional<int> digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// "2027-01-31T12:00:00", optionally followed by "." and digits, as a UTC instant.
std::optional<system_clock::time_point> parseValidity(std::string_view t) {
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A fraction of a second: "." and at least one digit, up to the end.
  nanoseconds fraction{0};
  if (t.size() > 19) {
    if (t[19] != '.' || t.size() == 20) return std::nullopt;
    long long scale = 100000000;
    for (size_t i = 20; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      fraction += nanoseconds((t[i] - '0') * scale);
      scale /= 10;
    }
  }
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  auto at = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
  return time_point_cast<system_clock::duration>(at);
}

}  // namespace

bool IsValidated(std::string_view validity, system_clock::time_point now) {
  auto until = parseValidity(validity);
  return until && *until - now > kValidityMargin;
}

Result<ValidationTimings> ValidationTimingsFromEnvironment(const config::Getenv& getenv) {
  ValidationTimings t;
  for (auto [name, target] : {std::pair{"ZAVRIN_VALIDATION_POLL_INTERVAL_MS", &t.pollInterval},
                              std::pair{"ZAVRIN_VALIDATION_TIMEOUT_MS", &t.confirmationLimit}}) {
    auto v = config::EnvironmentNumber(name, getenv);
    if (!v) return std::move(v).error();
    if (*v) *target = milliseconds(**v);
  }
  return t;
}

}  // namespace zavrin::cmd
