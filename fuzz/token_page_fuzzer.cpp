// Fuzzes the search for the anti-forgery token in the CA's login page (HTML from the network).
//
// An input may describe its page in the "repeat N" form of fuzz/repeat.h. The page is cut just
// past the size limit, so that the limit itself is reached too. For example
//   repeat 100000
//   <table><tr><td>
// is 100,000 nested table cells.
#include <string>

#include "client/session.h"
#include "fuzz/fuzzer.h"
#include "fuzz/repeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("findVerificationToken", [&] {
    const zavrin::client::PageLimits limits;
    const std::string page =
        zavrin::fuzz::ExpandRepeats(zavrin::fuzz::AsText(data, size), limits.maxBytes + 16);
    auto token = zavrin::client::findVerificationToken(page, limits);
    if (!token) FUZZ_CHECK(token.error().message().rfind("token page ", 0) == 0);
  });
  return 0;
}
