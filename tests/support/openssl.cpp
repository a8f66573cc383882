/*
 * Makes keys, certificate requests and self-signed certificates for tests, turns them into DER or
 * PEM, and reads back or verifies what a server issued. Builders return null on failure and the
 * encoders turn a null object into an empty string, so calls can be nested and the result checked
 * once at the end. Smart pointers own the OpenSSL objects, except where a raw pointer is about to
 * be handed to a container. Signing comes last in both builders because the signature covers the
 * fields set before it.
 */
#include "support/openssl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace zavrin::testsupport {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
// The stack alone: the certificates on it belong to the caller.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value adds no entry and counts as success. The first -1 lets OpenSSL measure the
  // value up to its terminating NUL.
  return value.empty() ||
         X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytes(value), -1, -1, 0) == 1;
}

// The dNSName entries as they are, IA5 strings of the given bytes.
tls::GeneralNamesPtr dnsNames(const std::vector<std::string>& dns) {
  tls::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return names;
  for (const std::string& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (s == nullptr || g == nullptr ||
        ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      // Both free functions accept null, so this covers either allocation failing.
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      return nullptr;
    }
    // g owns s from here on, so freeing g is enough if the push fails; after a successful push,
    // names owns g.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    if (sk_GENERAL_NAME_push(names.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return nullptr;
    }
  }
  return names;
}

// The subjectAltName extension of `fields`; null when it has none or when building it fails.
X509_EXTENSION* subjectAltName(const RequestFields& fields) {
  // The text form wins when both are set. It goes through OpenSSL's configuration parser, while
  // dnsNames bypasses it and can therefore carry names the parser would reject or split, such as
  // one with a comma.
  if (!fields.subjectAltName.empty()) {
    return X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                               fields.subjectAltName.c_str());
  }
  tls::GeneralNamesPtr names = dnsNames(fields.dnsNames);
  return names ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()) : nullptr;
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
std::string der(const T* object) {
  if (object == nullptr) return {};
  // Null makes the i2d function allocate the buffer itself; owned releases it after the copy into
  // the string.
  unsigned char* out = nullptr;
  const int len = Encode(object, &out);
  if (len < 0) return {};
  tls::OpenSSLPtr<unsigned char> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

std::string memText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the caller frees the BIO.
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

tls::EvpPkeyPtr NewECKey() { return tls::EvpPkeyPtr(EVP_EC_gen("P-256")); }

tls::EvpPkeyPtr NewRSAKey(size_t bits) {
  // bits goes through a variadic call that reads a size_t for "RSA"; an int passed there would be
  // undefined behaviour.
  return tls::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
}

tls::X509ReqPtr MakeRequest(EVP_PKEY* key, const RequestFields& fields) {
  tls::X509ReqPtr req(X509_REQ_new());
  if (!req || key == nullptr || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return nullptr;
  }
  // Points into the request, so entries added here change it directly and there is nothing to
  // free.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!addName(subject, "O", fields.organization) || !addName(subject, "CN", fields.commonName)) {
    return nullptr;
  }
  if (!fields.subjectAltName.empty() || !fields.dnsNames.empty()) {
    tls::ExtensionsPtr exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* san = subjectAltName(fields);
    // A successful push gives san to exts; on failure it still belongs to this function and is
    // freed below.
    if (san == nullptr || !exts || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
      X509_EXTENSION_free(san);
      return nullptr;
    }
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return nullptr;
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, fields.digest) <= 0) {
    return nullptr;
  }
  return req;
}

tls::X509Ptr MakeSelfSigned(EVP_PKEY* key, const CertificateFields& fields) {
  tls::X509Ptr cert(X509_new());
  if (!cert || key == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fields.serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.notBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.notAfter) == nullptr) {
    return nullptr;
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!addName(subject, "CN", fields.commonName) ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> extensions;
  if (!fields.subjectAltName.empty()) {
    extensions.emplace_back(NID_subject_alt_name, fields.subjectAltName.c_str());
  }
  if (fields.ca) extensions.emplace_back(NID_basic_constraints, "critical,CA:TRUE");
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so ext is freed whether or not it was added.
    const bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return nullptr;
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string DerOf(X509_REQ* req) { return der<X509_REQ, i2d_X509_REQ>(req); }
std::string DerOf(X509* cert) { return der<X509, i2d_X509>(cert); }

std::string PemOf(std::string_view type, std::string_view der) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  // A string_view need not end in NUL, which the C function requires.
  const std::string name(type);
  if (!bio ||
      PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return {};
  }
  return memText(bio.get());
}

std::string PemOf(X509_REQ* req) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || req == nullptr || PEM_write_bio_X509_REQ(bio.get(), req) != 1) return {};
  return memText(bio.get());
}

std::string PemOf(X509* cert) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || cert == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return memText(bio.get());
}

std::vector<tls::X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<tls::X509Ptr> out;
  // The BIO reads pem in place, so pem must outlive it.
  tls::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  ERR_clear_error();  // the read past the last block queues "no start line"
  return out;
}

std::vector<std::string> DnsNamesOf(X509* cert) {
  std::vector<std::string> out;
  tls::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    // Taken by length, so a NUL byte inside a name is kept.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                     static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  return out;
}

std::string SerialHexOf(X509* cert) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  // Upper-case digits, two per byte: serial 7 gives "07".
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return {};
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

std::string MakeCSRPem(const std::string& cn, const std::vector<std::string>& dns,
                       bool badSignature) {
  tls::EvpPkeyPtr key = NewECKey();
  std::string der = DerOf(MakeRequest(key.get(), {.commonName = cn, .dnsNames = dns}).get());
  // The signature is the last element of the DER, so flipping the lowest bit of the last byte
  // (0x3a becomes 0x3b) spoils it while the lengths and the structure stay intact.
  if (badSignature && !der.empty()) der.back() = static_cast<char>(der.back() ^ 0x01);
  return PemOf("CERTIFICATE REQUEST", der);
}

std::string MakeRootPem(const std::string& commonName) {
  tls::EvpPkeyPtr key = NewECKey();
  // Valid from an hour ago until a day from now. The key is dropped on return, so nothing further
  // can be signed under this root.
  return PemOf(MakeSelfSigned(key.get(), {.commonName = commonName,
                                          .serial = 7,
                                          .notBefore = -3600,
                                          .notAfter = 86400,
                                          .ca = true})
                   .get());
}

std::string VerifyChain(const std::vector<tls::X509Ptr>& chain, const std::string& rootFile) {
  if (chain.empty()) return "no certificate";
  tls::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), rootFile.c_str()) != 1) {
    ERR_clear_error();
    return "cannot load " + rootFile;
  }
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return "out of memory";
  // chain[0] is the certificate under test; the others merely help to build the path, and trust
  // comes from rootFile. The stack borrows the pointers, so chain keeps ownership.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  tls::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    return "cannot set up the verification";
  }
  // An empty text means success. No host name is set on the context, so names are not compared.
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

}  // namespace zavrin::testsupport
