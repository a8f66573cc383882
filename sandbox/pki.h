// The sandbox's throwaway certificate authority: a root made at start-up, an issuing
// intermediate under it, the HTTPS server certificate, and leaf certificates issued from
// PKCS#10 requests. Not thread-safe by itself; callers serialise issuing.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zavrin::sandbox {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

// An issued leaf certificate and the facts the API reports about it.
struct IssuedCertificate {
  std::string pem;          // the leaf alone
  std::string chain_pem;    // intermediate, then root
  std::string pkcs7_base64; // degenerate PKCS#7 (certs only) of leaf and chain, DER in base64
  std::string serial_hex;
  std::string subject_dn;   // RFC 2253 form
  std::string issuer_dn;
  std::string not_before;   // yyyy-mm-ddThh:mm:ss (UTC)
  std::string not_after;
  std::string key_type;     // e.g. "RSA 2048", "EC 256"
};

// Subject fields of an issued leaf beyond its common name (set for OV requests).
struct SubjectOrganisation {
  std::string country, state, locality, organization;
};

class Pki {
 public:
  // Makes the root, the intermediate and the server certificate (SAN DNS:localhost,
  // IP:127.0.0.1). Fails only when OpenSSL fails.
  static Result<std::unique_ptr<Pki>> Create();

  const std::string& root_pem() const { return root_pem_; }
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }
  // The issuing intermediate, its key and the root, for issuers of other kinds of leaf.
  X509* intermediate() const { return inter_.get(); }
  EVP_PKEY* intermediate_key() const { return inter_key_.get(); }
  X509* root() const { return root_.get(); }

  // Parses a PEM "CERTIFICATE REQUEST" (the first PEM block, of exactly that type) and checks
  // its self-signature. The error text says what was wrong.
  static Result<ReqPtr> ParseRequest(const std::string& pem);

  // Issues a leaf for `req`'s public key, CN = dns_names[0], SAN = every name as a DNS name,
  // valid for `years` years, signed by the intermediate. REQUIRES: dns_names not empty and
  // each a valid DNS name.
  Result<IssuedCertificate> Issue(X509_REQ* req, const std::vector<std::string>& dns_names,
                                  const SubjectOrganisation* org, int years);

 private:
  Pki() = default;
  PkeyPtr root_key_, inter_key_, server_key_;
  X509Ptr root_, inter_, server_cert_;
  std::string root_pem_, inter_pem_;
};

// True when `name` is a syntactically valid DNS host name (LDH labels, optional leading "*.").
bool IsDnsName(const std::string& name);

// PEM text of a certificate.
std::string CertificatePem(X509* cert);
// Adds the extension `nid` with its text form `value` (as in openssl.cnf) to `cert`, issued by
// `issuer`; false when OpenSSL refuses it.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value);
// A certificate time as "2027-01-31T12:00:00" (UTC); empty when it cannot be read.
std::string TimeText(const ASN1_TIME* t);
// `what`, followed by ": " and OpenSSL's oldest queued error when there is one; clears the queue.
std::string OpenSSLErrorText(const std::string& what);

}  // namespace zavrin::sandbox
