// Fuzzes the search for the anti-forgery token in the CA's login page (HTML from the network).
#include "client/session.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("findVerificationToken", [&] {
    auto token = zavrin::client::findVerificationToken(zavrin::fuzz::AsText(data, size));
    if (!token) FUZZ_CHECK(!token.error().message().empty());
  });
  return 0;
}
