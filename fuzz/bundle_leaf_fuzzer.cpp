// Fuzzes the reading of a PEM bundle's leaf: the CA's answer, and the certificate file a renewal
// run looks at, whatever it holds.
#include "cmd/gen_cert_output.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavrin::fuzz::NoThrow("ReadLeaf", [&] {
    auto leaf = zavrin::cmd::ReadLeaf(zavrin::fuzz::AsText(data, size));
    if (leaf) {
      FUZZ_CHECK(leaf->certificate != nullptr);
      FUZZ_CHECK(!leaf->serial.empty());
      zavrin::cmd::Covers(*leaf, {"example.test", "*.example.test", "www.example.test"});
    } else {
      FUZZ_CHECK(!leaf.error().message().empty());
    }
  });
  return 0;
}
