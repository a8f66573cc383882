// ParseCSR: the first PEM block of the input as a PKCS#10 request (RFC 2986) whose signature
// verifies with its own public key.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "tls/openssl.h"

namespace zavrin::client {
namespace {

// The PEM block read by PEM_read_bio: its type, headers and decoded bytes, each OpenSSL-owned.
struct PemBlock {
  tls::OpenSSLPtr<char> name;
  tls::OpenSSLPtr<char> header;
  tls::OpenSSLPtr<unsigned char> data;
  long length = 0;
};

// The reason of the earliest (root-cause) OpenSSL error on this thread, clearing the queue;
// `fallback` when the queue is empty.
std::string takeOpenSSLError(const char* fallback) {
  unsigned long code = ERR_peek_error();
  std::string text = fallback;
  // "EVP lib" only says that a lower layer failed; when nothing below it spoke (ECDSA
  // verification pushes no error of its own), the fallback says more.
  if (code != 0 && ERR_GET_REASON(code) != ERR_R_EVP_LIB) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fallback;
  }
  ERR_clear_error();
  return text;
}

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// subjectAltName DNS names in order. A subjectAltName that does not decode fails the parse, as
// does a dNSName that is not IA5 text.
Result<std::vector<std::string>> dnsNames(X509_REQ* req) {
  std::vector<std::string> out;
  tls::ExtensionsPtr exts(X509_REQ_get_extensions(req));
  if (!exts) {
    ERR_clear_error();
    return out;
  }
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    tls::GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    if (!names) {
      return Error("failed to parse CSR: " +
                   takeOpenSSLError("malformed subject alternative name"));
    }
    for (int j = 0; j < sk_GENERAL_NAME_num(names.get()); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), j);
      if (name->type != GEN_DNS) continue;
      std::string dns = asn1Text(name->d.dNSName);
      for (unsigned char c : dns) {
        if (c >= 0x80) return Error("failed to parse CSR: SAN dNSName is malformed");
      }
      out.push_back(std::move(dns));
    }
  }
  return out;
}

// The subject's common name: the last CN attribute, as UTF-8; empty when there is none.
Result<std::string> commonName(X509_REQ* req) {
  const X509_NAME* subject = X509_REQ_get_subject_name(req);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return std::string();
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return Error("failed to parse CSR: " + takeOpenSSLError("malformed common name"));
  tls::OpenSSLPtr<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
}

// MD2 and MD5 signatures prove nothing: anyone can forge them.
bool insecureSignature(const X509_REQ* req) {
  int digest = NID_undef;
  int pkey = NID_undef;
  if (OBJ_find_sigid_algs(X509_REQ_get_signature_nid(req), &digest, &pkey) == 0) return false;
  return digest == NID_md5 || digest == NID_md2;
}

}  // namespace

Result<CertificateRequest> ParseCSR(std::string_view pem) {
  ERR_clear_error();
  // An input of more than INT_MAX bytes cannot be a CSR; BIO lengths are int.
  if (pem.size() > static_cast<size_t>(INT_MAX)) {
    return Error("failed to decode PEM block containing CSR");
  }
  tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("failed to decode PEM block containing CSR");

  // PEM_read_bio skips any text before the first "-----BEGIN " line and reads that block only.
  PemBlock block;
  {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &block.length);
    block.name.reset(name);
    block.header.reset(header);
    block.data.reset(data);
    if (ok != 1 || name == nullptr || std::strcmp(name, "CERTIFICATE REQUEST") != 0) {
      ERR_clear_error();
      return Error("failed to decode PEM block containing CSR");
    }
  }

  const unsigned char* p = block.data.get();
  tls::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, block.length));
  if (!req)
    return Error("failed to parse CSR: " + takeOpenSSLError("malformed certificate request"));
  const long consumed = static_cast<long>(p - block.data.get());
  if (consumed != block.length) return Error("failed to parse CSR: trailing data");

  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());  // owned by the request
  if (key == nullptr) {
    return Error("failed to parse CSR: " + takeOpenSSLError("unsupported public key"));
  }
  if (insecureSignature(req.get())) {
    return Error("CSR signature is invalid: insecure signature algorithm");
  }
  if (X509_REQ_verify(req.get(), key) != 1) {
    return Error("CSR signature is invalid: " + takeOpenSSLError("signature verification failed"));
  }

  Result<std::vector<std::string>> names = dnsNames(req.get());
  if (!names) return std::move(names).error();
  Result<std::string> cn = commonName(req.get());
  if (!cn) return std::move(cn).error();

  CertificateRequest out;
  // The request's own bytes, as they were signed and sent, not a re-encoding.
  out.der.assign(reinterpret_cast<const char*>(block.data.get()), static_cast<size_t>(consumed));
  out.dnsNames = std::move(names).value();
  out.commonName = std::move(cn).value();
  return out;
}

}  // namespace zavrin::client
