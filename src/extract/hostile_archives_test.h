// Hostile archives and certificate containers for the tests and the benchmark of the ZIP
// extraction, built at run time from small real parts: archives whose entries share data,
// decompression bombs, nested certificate candidates, PKCS#7 structures of many certificates,
// PKCS#12 files with chosen iteration counts.
// Header-only; thread-safe.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/zip_archive.h"

namespace zavrin::extract::hostile {

// A ZIP archive cut into its local entries (everything before the central directory) and its
// central-directory entries. Only archives without a comment, as MakeZip writes them.
struct ZipParts {
  std::string body;
  std::vector<std::string> entries;
};

inline uint32_t le(const std::string& s, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

inline void putLE(std::string& s, size_t at, uint32_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline ZipParts Split(const std::string& zip) {
  const size_t eocd = zip.size() - 22;
  const size_t count = le(zip, eocd + 10, 2);
  const size_t cdOffset = le(zip, eocd + 16, 4);
  ZipParts parts{zip.substr(0, cdOffset), {}};
  size_t at = cdOffset;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = 46 + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    parts.entries.push_back(zip.substr(at, size));
    at += size;
  }
  return parts;
}

inline std::string Join(const ZipParts& parts) {
  std::string out = parts.body;
  size_t cdSize = 0;
  for (const std::string& e : parts.entries) {
    out += e;
    cdSize += e.size();
  }
  std::string eocd("PK\x05\x06", 4);
  eocd.resize(22, '\0');
  putLE(eocd, 8, static_cast<uint32_t>(parts.entries.size()), 2);
  putLE(eocd, 10, static_cast<uint32_t>(parts.entries.size()), 2);
  putLE(eocd, 12, static_cast<uint32_t>(cdSize), 4);
  putLE(eocd, 16, static_cast<uint32_t>(parts.body.size()), 4);
  return out + eocd;
}

// A central-directory entry pointing at the local entry at `offset`, under `name`.
inline std::string Reentry(const std::string& entry, uint32_t offset, const std::string& name) {
  const size_t nameLength = le(entry, 28, 2);
  std::string out = entry.substr(0, 46) + name + entry.substr(46 + nameLength);
  putLE(out, 28, static_cast<uint32_t>(name.size()), 2);
  putLE(out, 42, offset, 4);
  return out;
}

// `n` central-directory entries ("m0.bin", "m1.bin", ...) that all name the one local entry of
// a deflated member of `size` zero bytes: 28 KB for 40 entries of 25 MiB.
inline std::string SharedEntries(size_t n, size_t size) {
  ZipParts parts = Split(
      testsupport::MakeZip({{.name = "m0.bin", .data = std::string(size, '\0'), .deflate = true}}));
  const std::string entry = parts.entries.front();
  parts.entries.clear();
  for (size_t i = 0; i < n; ++i) {
    parts.entries.push_back(Reentry(entry, 0, "m" + std::to_string(i) + ".bin"));
  }
  return Join(parts);
}

// `n` distinct members ("b0.bin", ...), each its own local entry of `size` deflated zero bytes.
inline std::string DistinctBombs(size_t n, size_t size) {
  const ZipParts one = Split(
      testsupport::MakeZip({{.name = "b0.bin", .data = std::string(size, '\0'), .deflate = true}}));
  ZipParts parts;
  for (size_t i = 0; i < n; ++i) {
    parts.entries.push_back(Reentry(one.entries.front(), static_cast<uint32_t>(parts.body.size()),
                                    "b" + std::to_string(i) + ".bin"));
    parts.body += one.body;
  }
  return Join(parts);
}

// A stored member "outer.bin" whose data is the whole local entry of a member "inner.bin"
// holding `inner`, and a central-directory entry for that inner local entry too; `innerFirst`
// lists it before the outer one.
inline std::string EntryInsideAnother(const std::string& inner, bool innerFirst) {
  const ZipParts in = Split(testsupport::MakeZip({{.name = "inner.bin", .data = inner}}));
  const std::string zip = testsupport::MakeZip({{.name = "outer.bin", .data = in.body}});
  ZipParts parts = Split(zip);
  const auto at = static_cast<uint32_t>(parts.body.find(in.body));
  const std::string innerEntry = Reentry(in.entries.front(), at, "inner.bin");
  parts.entries.insert(innerFirst ? parts.entries.begin() : parts.entries.end(), innerEntry);
  return Join(parts);
}

// A DER header (tag and definite length) for `length` content bytes.
inline std::string derHeader(unsigned char tag, size_t length) {
  std::string h(1, static_cast<char>(tag));
  if (length < 0x80) return h + static_cast<char>(length);
  std::string bytes;
  for (size_t n = length; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return h + static_cast<char>(0x80 + bytes.size()) + bytes;
}

// The size of the DER header (tag and length) of the element at `p` of `der`, for example 4 for
// "30 82 01 f4".
inline size_t DERHeaderSize(const std::string& der, size_t p) {
  const auto b = static_cast<unsigned char>(der[p + 1]);
  return b < 0x80 ? size_t{2} : size_t{2} + (b - 0x80);
}

// The content length that the DER header at `p` of `der` announces (definite lengths only).
inline size_t DERContentSize(const std::string& der, size_t p) {
  const auto b = static_cast<unsigned char>(der[p + 1]);
  if (b < 0x80) return size_t{b};
  size_t n = 0;
  for (size_t i = 0; i < size_t{b} - 0x80; ++i)
    n = (n << 8) | static_cast<unsigned char>(der[p + 2 + i]);
  return n;
}

// The tbsCertificate and signature AlgorithmIdentifier of a DER certificate, as one string.
inline std::string tbsAndAlgorithm(const std::string& der) {
  auto headerSize = [&](size_t p) { return DERHeaderSize(der, p); };
  auto contentSize = [&](size_t p) { return DERContentSize(der, p); };
  const size_t start = headerSize(0);
  size_t p = start;
  p += headerSize(p) + contentSize(p);  // tbsCertificate
  p += headerSize(p) + contentSize(p);  // signature AlgorithmIdentifier
  return der.substr(start, p - start);
}

// `certificate`'s parts with a signature BIT STRING that declares one unused bit and sets it,
// around `inside`: it parses as a certificate, and re-encodes to other bytes (DER wants the
// unused bits clear), so the scan refuses it after a whole parse and steps one byte on.
inline std::string paddedCertificate(const std::string& parts, const std::string& inside) {
  const std::string bits = "\x01" + inside + "\x01";
  const std::string bitString = derHeader(0x03, bits.size()) + bits;
  return derHeader(0x30, parts.size() + bitString.size()) + parts + bitString;
}

// `count` such certificates one after another.
inline std::string PaddedCertificates(const std::string& certificate, size_t count) {
  const std::string one = paddedCertificate(tbsAndAlgorithm(certificate), "");
  std::string out;
  out.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i) out += one;
  return out;
}

// About `size` bytes of such certificates nested in each other's signature, after two bytes
// that keep the whole from parsing as one certificate or PKCS#7: every level is a candidate
// as large as all the levels inside it.
inline std::string NestedCertificates(const std::string& certificate, size_t size) {
  const std::string parts = tbsAndAlgorithm(certificate);
  // Lengths from the innermost level outwards, then the prefixes written outermost first.
  std::vector<size_t> lengths{paddedCertificate(parts, "").size()};
  while (lengths.back() < size) {
    const size_t bits = lengths.back() + 2;
    const size_t bitString = derHeader(0x03, bits).size() + bits;
    lengths.push_back(derHeader(0x30, parts.size() + bitString).size() + parts.size() + bitString);
  }
  std::string out = "zz";
  out.reserve(lengths.back() + 2);
  for (size_t i = lengths.size() - 1; i > 0; --i) {
    const size_t bits = lengths[i - 1] + 2;
    const size_t bitString = derHeader(0x03, bits).size() + bits;
    out += derHeader(0x30, parts.size() + bitString) + parts + derHeader(0x03, bits) + "\x01";
  }
  out += paddedCertificate(parts, "");
  out.append(lengths.size() - 1, '\x01');
  return out;
}

// A certificates-only PKCS#7 signed-data structure holding `cert` `count` times, and `crl`
// `crls` times; `indefinite` writes it in BER with indefinite lengths, as streaming writers do.
inline std::string ManyCertificatesPKCS7(X509* cert, size_t count, bool indefinite = false,
                                         X509_CRL* crl = nullptr, size_t crls = 0) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (size_t i = 0; i < count; ++i) PKCS7_add_certificate(p7, cert);
  for (size_t i = 0; i < crls; ++i) PKCS7_add_crl(p7, crl);
  unsigned char* out = nullptr;
  const int len = indefinite ? i2d_PKCS7_NDEF(p7, &out) : i2d_PKCS7(p7, &out);
  PKCS7_free(p7);
  std::string der(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return der;
}

// A CRL of `key` with no entries (136 bytes for a P-256 key).
inline X509_CRL* SmallCRL(EVP_PKEY* key) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"),
                             -1, -1, 0);
  X509_CRL_set_issuer_name(crl, name);
  X509_NAME_free(name);
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  X509_CRL_set1_lastUpdate(crl, now);
  ASN1_TIME_free(now);
  X509_CRL_sign(crl, key, EVP_sha256());
  return crl;
}

// How a PKCS#12 file's derivations are written. A count in `mac`, `safe` or `key` is written
// into the file after it was built with small ones, so that no builder spends the count it
// writes; such a file's MAC or ciphertext no longer matches, which only a decoder that derived
// would notice. The `...Built` counts are real: the file is built with them.
struct PKCS12Counts {
  int macBuilt = 2048;
  const EVP_MD* macDigest = nullptr;  // OpenSSL's default when null
  int keyBuilt = 2048;
  int keyPRF = NID_hmacWithSHA256;
  std::optional<int64_t> mac{};  // the count written in place of the MAC's
  std::optional<int> safe{};     // ... of the certificate safe's PBES2 and PBKDF2
  std::optional<int> key{};      // ... of the shrouded key's
  bool legacySafe = false;       // the safe's written scheme: PKCS#12 PBE with 3DES and SHA-1
  bool scryptKey = false;        // the key's written derivation: scrypt
};

inline X509_ALGOR* pbeAlgorithm(int count, bool legacy, int prf = NID_hmacWithSHA256) {
  if (legacy) return PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, count, nullptr, 0);
  return PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, prf, nullptr);
}

// A file with the certificates `certs` in one encrypted safe, in order, and `key` shrouded in
// a plain one (OpenSSL's layout), under `password`; empty when OpenSSL fails.
inline std::string MakePKCS12(const std::vector<X509*>& certs, EVP_PKEY* key,
                              const std::string& password, const PKCS12Counts& counts = {}) {
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  for (X509* c : certs) PKCS12_add_cert(&certBags, c);
  STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  X509_SIG* shrouded =
      PKCS8_set0_pbe_ex(password.c_str(), static_cast<int>(password.size()), info,
                        pbeAlgorithm(counts.keyBuilt, false, counts.keyPRF), nullptr, nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (shrouded == nullptr) return {};
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(shrouded);
  sk_PKCS12_SAFEBAG_push(keyBags, keyBag);
  if (counts.key || counts.scryptKey) {
    X509_ALGOR* alg = nullptr;
    X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(keyBag)), &alg, nullptr);
    X509_ALGOR* wanted = counts.scryptKey ? PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0,
                                                                  nullptr, 1 << 14, 8, 1)
                                          : pbeAlgorithm(*counts.key, false);
    X509_ALGOR_copy(alg, wanted);
    X509_ALGOR_free(wanted);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, 2048, password.c_str());
  if (counts.safe) {
    X509_ALGOR* wanted = pbeAlgorithm(*counts.safe, counts.legacySafe);
    X509_ALGOR_copy(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm, wanted);
    X509_ALGOR_free(wanted);
  }
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (p12 == nullptr) return {};
  PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, counts.macBuilt, counts.macDigest);
  if (counts.mac) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
    ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iter), *counts.mac);
  }
  unsigned char* out = nullptr;
  const int len = i2d_PKCS12(p12, &out);
  PKCS12_free(p12);
  std::string bytes(reinterpret_cast<char*>(out), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(out);
  return bytes;
}

}  // namespace zavrin::extract::hostile
