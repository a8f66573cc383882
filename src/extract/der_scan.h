// Finding DER-encoded X.509 certificates anywhere inside a byte string, and the parse budget
// that the certificate reading of one archive spends (module-internal; the ZIP extraction, its
// tests, fuzz target and benchmark use it). Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/openssl.h"

namespace zavrin::extract {

// What reading the certificates of one archive may spend, over all its members together. A
// certificate costs OpenSSL about 170 microseconds and 4 KB to decode (its public key goes
// through the provider decoders), so counts, not bytes, are what bound the work.
struct ParseBudget {
  // Certificates (and CRLs) decoded from PKCS#7 structures and PKCS#12 bags, and certificates
  // the scan finds. A CA's archive holds one to three (leaf, intermediate, root); the largest
  // bundles in use (a platform's whole root store) hold a few hundred. 1,000 cost about 0.2 s.
  size_t certificates = 1000;
  // Scan candidates handed to the X.509 parser. Nearly every candidate of real data that passes
  // the outer-shape test is a certificate, so a few per certificate at most; 5,000 of the
  // costliest kind (a whole certificate parsed, then refused for its encoding) end within a
  // second.
  size_t scanAttempts = 5000;
  // Bytes of those candidates together: a candidate's parse copies and re-encodes it whole, so
  // nested candidates cost the square of their depth without this. Four times the member read
  // limit: every member's certificates once, with a wrapping candidate around each, fits.
  size_t scanBytes = 4 * size_t{25} * 1024 * 1024;
};

// Every distinct certificate found at a 0x30 byte whose DER length fits the input and whose
// bytes there are its DER encoding (a parse that would re-encode to other bytes is no find), in
// the order found; after a find the scan continues behind it, after anything else one byte on.
// Each candidate handed to the parser and each find is taken from `budget`; once any part of
// it is spent the scan fails ("der scan: more than N ..."), for a partial result could miss the
// end-entity certificate that a whole scan would choose.
[[nodiscard]] Result<std::vector<tls::X509Ptr>> scanDERCertificates(std::string_view data,
                                                                    ParseBudget& budget);

// The same under a budget of its own.
[[nodiscard]] Result<std::vector<tls::X509Ptr>> scanDERCertificates(std::string_view data);

}  // namespace zavrin::extract
