// Taking the issued certificate out of the ZIP archive that the API-key S/MIME call answers.
// Pure functions over the archive bytes (held whole in memory): thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin::client {

// At most this many bytes are read from any one member; a longer member is cut there.
inline constexpr size_t kZipMemberReadLimit = 25 * 1024 * 1024;

// A PKCS#12 or PKCS#7 member and its kind, ".p12" or ".p7b".
struct PKCSFile {
  std::string data;
  std::string kind;
};

// The first member (central-directory order, directories skipped) whose lower-cased name ends
// in .p12/.pfx (kind ".p12") or .p7b/.p7c (kind ".p7b"), unexamined. Errors: "zip is empty",
// the archive reader's error, that member's open or read error, "no PKCS#12 or PKCS#7 file
// found in zip".
[[nodiscard]] Result<PKCSFile> ExtractPKCSFromZip(std::string_view zip);

// A certificate as PEM, and its private key as unencrypted PKCS#8 PEM when it came from a
// PKCS#12 member (else empty).
struct CertificatePEM {
  std::string certificate;
  std::string privateKey;
};

// The first member that yields a certificate: PEM text holding a certificate block (returned
// trimmed with one line feed), a PKCS#12 opened with `pickupPassword`, one DER certificate, a
// PKCS#7 structure, or DER certificates found inside the bytes (end-entity preferred).
// Errors: "zip is empty", the archive reader's error, "failed to decode pkcs12 file %q (wrong
// pickup password?): ...", "failed to marshal private key from pkcs12 file %q: ...", and
// "no certificate found in zip" alone or with the last pkcs7 or x509 parse error.
[[nodiscard]] Result<CertificatePEM> ExtractFirstCertificatePEMFromZip(
    std::string_view zip, const std::string& pickupPassword);

}  // namespace zavrin::client
