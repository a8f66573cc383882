// Fuzzes the CSR check: any bytes given with --csr or on standard input.
#include "client/client.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("ParseCSR", [&] {
    auto csr = zavrin::client::ParseCSR(zavrin::fuzz::AsText(data, size));
    if (csr) {
      FUZZ_CHECK(!csr->der.empty());
    } else {
      FUZZ_CHECK(!csr.error().message().empty());
    }
  });
  return 0;
}
