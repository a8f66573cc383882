// Fuzzes the scan for DER certificates inside arbitrary bytes, and the budget it spends.
#include <set>
#include <string>

#include "extract/der_scan.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = zavrin::fuzz::AsText(data, size);
  zavrin::fuzz::NoThrow("scanDERCertificates", [&] {
    std::set<std::string> seen;
    zavrin::extract::ParseBudget budget;
    auto found = zavrin::extract::scanDERCertificates(input, budget);
    if (!found) {
      // Only a spent budget fails a scan.
      FUZZ_CHECK(found.error().message().rfind("der scan: ", 0) == 0);
      FUZZ_CHECK(budget.scanAttempts == 0 || budget.certificates == 0 ||
                 budget.scanBytes < input.size());
      return;
    }
    FUZZ_CHECK(found->size() + budget.certificates == zavrin::extract::ParseBudget{}.certificates);
    for (const auto& cert : *found) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert.get(), &der);
      FUZZ_CHECK(n > 0);
      std::string encoding(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      // Each certificate is found once, and only where the input holds its DER encoding: a
      // candidate that would re-encode to other bytes is not one.
      FUZZ_CHECK(seen.insert(encoding).second);
      FUZZ_CHECK(input.find(encoding) != std::string_view::npos);
    }
  });
  return 0;
}
