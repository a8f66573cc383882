// Fuzzes the extraction of the certificate from the archive the API-key S/MIME call answers:
// both extractors over the same bytes.
#include "extract/zip_extract.h"

#include <string>

#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view zip = zavrin::fuzz::AsText(data, size);
  zavrin::fuzz::NoThrow("ExtractPKCSFromZip", [&] {
    auto got = zavrin::extract::ExtractPKCSFromZip(zip);
    if (got.ok()) {
      FUZZ_CHECK(got->kind == ".p12" || got->kind == ".p7b");
      FUZZ_CHECK(got->data.size() <= zavrin::extract::kZipMemberReadLimit);
    } else {
      FUZZ_CHECK(!got.error().message().empty());
    }
  });
  zavrin::fuzz::NoThrow("ExtractFirstCertificatePEMFromZip", [&] {
    auto got = zavrin::extract::ExtractFirstCertificatePEMFromZip(zip, "pickup");
    if (got.ok()) {
      FUZZ_CHECK(got->certificate.find("-----BEGIN CERTIFICATE-----") != std::string::npos);
      FUZZ_CHECK(got->certificate.back() == '\n');
    } else {
      FUZZ_CHECK(!got.error().message().empty());
    }
  });
  return 0;
}
