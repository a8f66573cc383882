// Fuzzes the walk over the enterprises answer of an API key (an untyped JSON array). An input
// may describe a large answer (fuzz/repeat.h).
#include "base/strings.h"
#include "client/enterprises.h"
#include "fuzz/fuzzer.h"
#include "fuzz/repeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("parseEnterprises", [&] {
    const std::string answer = zavrin::fuzz::ExpandRepeats(zavrin::fuzz::AsText(data, size),
                                                           zavrin::fuzz::kMaxDescribedBytes);
    auto got = zavrin::client::parseEnterprises(answer);
    if (!got.ok()) {
      FUZZ_CHECK(!got.error().message().empty());
      return;
    }
    for (const auto& e : *got) FUZZ_CHECK(zavrin::TrimSpace(e.OrganizationID) == e.OrganizationID);
  });
  return 0;
}
