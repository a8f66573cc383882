// Fuzzes the walk over the enterprises answer of an API key (an untyped JSON array).
#include "base/strings.h"
#include "client/enterprises.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("parseEnterprises", [&] {
    auto got = zavrin::client::parseEnterprises(zavrin::fuzz::AsText(data, size));
    if (!got.ok()) {
      FUZZ_CHECK(!got.error().message().empty());
      return;
    }
    for (const auto& e : *got) FUZZ_CHECK(zavrin::TrimSpace(e.OrganizationID) == e.OrganizationID);
  });
  return 0;
}
