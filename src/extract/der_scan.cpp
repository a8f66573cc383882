#include "extract/der_scan.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace zavrin::extract {
namespace {

// A DER tag-length header at `p` of `data`: the content length and the header length.
struct Header {
  size_t length = 0;
  size_t size = 0;
};

// Reads a definite length after the tag at `p`; false when it is indefinite, longer than four
// bytes or runs past the end.
inline bool readHeader(const unsigned char* data, size_t n, size_t p, Header& out) {
  if (p + 1 >= n) return false;
  const unsigned char b = data[p + 1];
  if (b < 0x80) {
    out = {b, 2};
    return true;
  }
  if (b == 0x80) return false;
  const size_t k = b - 0x80;
  if (k > 4 || p + 2 + k > n) return false;
  size_t length = 0;
  for (size_t i = 0; i < k; ++i) length = (length << 8) | data[p + 2 + i];
  out = {length, 2 + k};
  return true;
}

// Whether [p, end) has the outer shape of a certificate: a SEQUENCE whose content is the
// tbsCertificate SEQUENCE, the signature AlgorithmIdentifier SEQUENCE and the signature BIT
// STRING, each with a definite length that fits. Every DER certificate passes; nearly every
// other candidate fails here in a few byte reads, so that input full of 0x30 bytes does not
// cost an X.509 parse per byte.
bool looksLikeCertificate(const unsigned char* data, size_t contentStart, size_t end) {
  size_t at = contentStart;
  for (unsigned char tag : {0x30, 0x30, 0x03}) {
    if (at >= end || data[at] != tag) return false;
    Header h;
    if (!readHeader(data, end, at, h)) return false;
    if (h.length > end - at - h.size) return false;
    at += h.size + h.length;
  }
  return at == end;
}

// Whether `cert` encodes back to exactly `bytes`. The parser also accepts some encodings that
// are not DER (a length in more bytes than it needs, set padding bits in a BIT STRING, ...);
// such bytes are not a DER certificate, and the certificate would be passed on with other bytes
// than the ones found.
bool encodesTo(X509* cert, std::string_view bytes) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  const bool same = n > 0 && static_cast<size_t>(n) == bytes.size() &&
                    std::memcmp(der, bytes.data(), bytes.size()) == 0;
  OPENSSL_free(der);
  return same;
}

}  // namespace

Result<std::vector<tls::X509Ptr>> scanDERCertificates(std::string_view input, ParseBudget& budget) {
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  const size_t n = input.size();
  std::vector<tls::X509Ptr> found;
  std::unordered_set<std::string_view> seen;
  size_t p = 0;
  while (p + 4 < n) {
    if (data[p] != 0x30) {
      // Jump to the next SEQUENCE tag; no candidate starts anywhere else.
      const void* hit = std::memchr(data + p, 0x30, n - 4 - p);
      if (hit == nullptr) break;
      p = static_cast<size_t>(static_cast<const unsigned char*>(hit) - data);
    }

    Header h;
    if (!readHeader(data, n, p, h) || h.length == 0 || h.length > n - p - h.size) {
      ++p;
      continue;
    }
    const size_t end = p + h.size + h.length;
    if (!looksLikeCertificate(data, p + h.size, end)) {
      ++p;
      continue;
    }
    if (budget.scanAttempts == 0) {
      return Error("der scan: more than " + std::to_string(ParseBudget{}.scanAttempts) +
                   " certificate candidates");
    }
    if (end - p > budget.scanBytes) {
      return Error("der scan: certificate candidates of more than " +
                   std::to_string(ParseBudget{}.scanBytes) + " bytes in total");
    }
    --budget.scanAttempts;
    budget.scanBytes -= end - p;
    const unsigned char* cursor = data + p;
    tls::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(end - p)));
    const std::string_view encoding(input.data() + p, end - p);
    if (!cert || cursor != data + end || !encodesTo(cert.get(), encoding)) {
      ERR_clear_error();
      ++p;
      continue;
    }
    if (!seen.insert(encoding).second) {
      ++p;  // a duplicate is not jumped over
      continue;
    }
    if (budget.certificates == 0) {
      return Error("der scan: more than " + std::to_string(ParseBudget{}.certificates) +
                   " certificates");
    }
    --budget.certificates;
    found.push_back(std::move(cert));
    p = end;
  }
  return found;
}

Result<std::vector<tls::X509Ptr>> scanDERCertificates(std::string_view input) {
  ParseBudget budget;
  return scanDERCertificates(input, budget);
}

}  // namespace zavrin::extract
