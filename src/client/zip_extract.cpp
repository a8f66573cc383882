#include "client/zip_extract.h"

namespace zavrin::client {

Result<PKCSFile> ExtractPKCSFromZip(std::string_view zip) {
  if (zip.empty()) return Error("zip is empty");
  return Error("not implemented");
}

Result<CertificatePEM> ExtractFirstCertificatePEMFromZip(std::string_view zip,
                                                         const std::string& pickupPassword) {
  (void)pickupPassword;
  if (zip.empty()) return Error("zip is empty");
  return Error("not implemented");
}

}  // namespace zavrin::client
