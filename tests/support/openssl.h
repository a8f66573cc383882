// Throwaway keys, PKCS#10 requests and self-signed certificates for tests and benchmarks, and
// their DER and PEM forms. Every builder returns an empty handle when an OpenSSL step fails, so
// that the caller's own check reports it. Thread-safe.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tls/openssl.h"

namespace zavrin::testsupport {

// A fresh EC key on P-256.
tls::EvpPkeyPtr NewECKey();

// A fresh RSA key of `bits` bits.
tls::EvpPkeyPtr NewRSAKey(size_t bits);

// What a test request holds; empty fields are left out of it. (Every member has an initializer
// so that designated initializers may leave any out without -Wmissing-field-initializers.)
struct RequestFields {
  std::string organization{};  // subject O, written before the CN
  std::string commonName{};    // subject CN
  // subjectAltName in OpenSSL's configuration form ("DNS:a.example,IP:192.0.2.1,email:a@b").
  std::string subjectAltName{};
  // subjectAltName dNSName entries written exactly as given (no parsing); used when
  // subjectAltName is empty.
  std::vector<std::string> dnsNames{};
  const EVP_MD* digest = EVP_sha256();
};

// A version 1 PKCS#10 request (RFC 2986) with `fields`, for `key` and signed with it.
tls::X509ReqPtr MakeRequest(EVP_PKEY* key, const RequestFields& fields);

// What a test certificate holds.
struct CertificateFields {
  std::string commonName{};  // subject and issuer CN
  long serial = 1;
  long notBefore = 0;            // seconds from now
  long notAfter = 3600;          // seconds from now
  std::string subjectAltName{};  // OpenSSL's configuration form; none when empty
  bool ca = false;               // a critical basicConstraints CA:TRUE
};

// A version 3 certificate with `fields` for `key`, self-signed with SHA-256.
tls::X509Ptr MakeSelfSigned(EVP_PKEY* key, const CertificateFields& fields);

// The DER encoding; empty for a null handle or a failure.
std::string DerOf(X509_REQ* req);
std::string DerOf(X509* cert);

// `der` as one PEM block (RFC 7468) of type `type`, without headers.
std::string PemOf(std::string_view type, std::string_view der);

// The standard PEM form; empty for a null handle or a failure.
std::string PemOf(X509_REQ* req);
std::string PemOf(X509* cert);

// Every certificate of a PEM text, in order; the error queue is emptied after the last.
std::vector<tls::X509Ptr> ReadCertificates(std::string_view pem);

// The subjectAltName dNSName entries of `cert`, in order; empty when it has none.
std::vector<std::string> DnsNamesOf(X509* cert);

// The serial number of `cert` in upper-case hexadecimal, as OpenSSL writes it ("1A2B").
std::string SerialHexOf(X509* cert);

// A PEM PKCS#10 request with a fresh P-256 key, subject CN `cn` (none when empty) and the DNS
// names `dns` as subjectAltName (no extension when empty). `badSignature` flips the signature's
// last byte, which keeps the request parseable.
std::string MakeCSRPem(const std::string& cn, const std::vector<std::string>& dns,
                       bool badSignature = false);

// A fresh self-signed CA certificate (PEM) with subject CN `commonName`, valid from an hour ago
// for a day.
std::string MakeRootPem(const std::string& commonName);

// Verifies `chain` (leaf first, then intermediates) against the certificates of the PEM file
// `rootFile` as trust anchors. Returns "" when it verifies, else OpenSSL's reason.
std::string VerifyChain(const std::vector<tls::X509Ptr>& chain, const std::string& rootFile);

}  // namespace zavrin::testsupport
