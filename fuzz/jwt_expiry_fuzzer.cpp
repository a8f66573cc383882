// Fuzzes the reading of the bearer token from a login answer and of its expiry claim, as the
// session does with the body of the CA's token answer.
#include <cmath>
#include <string>

#include "client/session.h"
#include "fuzz/fuzzer.h"

namespace {

void checkExpiry(std::string_view token) {
  auto expiry = zavrin::client::tokenExpiry(token);
  if (!expiry) {
    FUZZ_CHECK(!expiry.error().message().empty());
    return;
  }
  // A successful read is a finite, non-zero time that the expiry line can show.
  const double seconds = expiry->time_since_epoch().count();
  FUZZ_CHECK(std::isfinite(seconds) && seconds != 0);
  const std::string shown = zavrin::log::TimeText(*expiry);
  FUZZ_CHECK(!shown.empty() && shown.find(' ') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("tokenExpiry", [&] {
    const std::string_view body = zavrin::fuzz::AsText(data, size);
    const std::string token = zavrin::client::cleanToken(body);
    FUZZ_CHECK(token.size() <= body.size());
    FUZZ_CHECK(token.empty() || (token.front() != '"' && token.back() != '"'));
    checkExpiry(token);
    if (token != body) checkExpiry(body);
  });
  return 0;
}
