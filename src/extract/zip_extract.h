// Taking the issued certificate out of the ZIP archive that the API-key S/MIME call answers.
// Pure functions over the archive bytes (held whole in memory): thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin::extract {

// At most this many bytes are read from any one member; a longer member is cut there.
inline constexpr size_t kZipMemberReadLimit = 25 * 1024 * 1024;

// What reading one archive may spend. The CA's archive holds one to three members of a few KB;
// each limit sits orders of magnitude above that, so only a hostile archive meets it. Entries
// whose data overlap are refused too (real writers lay members one after another). A refused
// archive fails the extraction with "zip refused: ..." naming what was refused.
//
// The central directory (and the end records libzip reads to find it) in bytes: libzip spends
// about 10 microseconds and some hundred bytes on each entry it lists, so a directory of a
// million entries would cost seconds before anything could be counted. 1 MiB is some twenty
// thousand of the smallest entries (0.2 s).
inline constexpr size_t kZipDirectoryReadLimit = 1024 * 1024;
// Entries, directories included: an archive with more is refused before any is read.
inline constexpr size_t kZipMaxEntries = 256;
// Bytes decompressed from all the members read, together: two whole members at the member read
// limit fit; a member that would take the total past it is refused.
inline constexpr size_t kZipTotalReadLimit = 64 * 1024 * 1024;

// A PKCS#12 or PKCS#7 member and its kind, ".p12" or ".p7b".
struct PKCSFile {
  std::string data;
  std::string kind;
};

// The first member (central-directory order, directories skipped) whose lower-cased name ends
// in .p12/.pfx (kind ".p12") or .p7b/.p7c (kind ".p7b"), unexamined. Errors: "zip is empty",
// the archive reader's error, "zip refused: ...", that member's open or read error, "no PKCS#12
// or PKCS#7 file found in zip".
[[nodiscard]] Result<PKCSFile> ExtractPKCSFromZip(std::string_view zip);

// A certificate as PEM, and its private key as unencrypted PKCS#8 PEM when it came from a
// PKCS#12 member (else empty).
struct CertificatePEM {
  std::string certificate;
  std::string privateKey;
};

// The first member that yields a certificate: PEM text holding a certificate block (returned
// trimmed with one line feed), a PKCS#12 opened with `pickupPassword`, one DER certificate, a
// PKCS#7 structure, or DER certificates found inside the bytes (end-entity preferred); from a
// PKCS#12 the certificate of its key. Members are read under the archive limits above and
// their certificates under one ParseBudget for the whole archive. Errors: "zip is empty", the
// archive reader's error, "zip refused: ...", "failed to decode pkcs12 file NAME (wrong pickup
// password?): ...", "failed to marshal private key from pkcs12 file NAME: ...", "failed to read
// certificates of NAME: ..." when a member spends the parse budget, and "no certificate found in
// zip" alone or with the last pkcs7 or x509 parse error. NAME is the member's name as a quoted
// log value: "certs/user.p12", with quotes, backslashes and control bytes escaped.
[[nodiscard]] Result<CertificatePEM> ExtractFirstCertificatePEMFromZip(
    std::string_view zip, const std::string& pickupPassword);

}  // namespace zavrin::extract
