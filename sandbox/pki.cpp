/*
 * Builds a certificate hierarchy in memory with OpenSSL and issues TLS server leaves from it.
 * Pki::Create makes three P-256 keys and signs a root, then an intermediate and the HTTPS server
 * certificate, both under that root. For a client's request, ParseRequest turns PEM into a
 * verified X509_REQ, and Issue signs a leaf for its public key with the intermediate's key. Create
 * and Issue both start from newCert and add extensions through AddExtension, which reads the
 * subject's key and the issuer's key identifier, so those must be set before it runs. Signing
 * comes last, as it covers everything set earlier.
 */
#include "pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

namespace zavrin::sandbox {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Seconds in a day, as long because X509_gmtime_adj takes a long. The root's 3650 days make
// 315,360,000 seconds, which fits even where long has 32 bits.
constexpr long kDay = 24 * 60 * 60;


// Copies the bytes out, because the memory BIO keeps ownership of its buffer and frees it with
// itself.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Null when OpenSSL fails; the caller has to check.
PkeyPtr newEcKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// Draws 16 random bytes and fixes only the first: 0x80 becomes 0x00 and then 0x01, while 0xff
// becomes 0x7f. BN_to_ASN1_INTEGER writes into the certificate's own serial field, so only the
// BIGNUM is freed here.
bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // RFC 5280 section 4.1.2.2: positive
  bytes[0] |= 0x01;  // and without a leading zero octet
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// A certificate skeleton: version 3, random serial, validity, subject CN (+ organisation).
X509Ptr newCert(const std::string& cn, long not_before_offset, long lifetime,
                const SubjectOrganisation* org) {
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return nullptr;
  // Both offsets count from now, not from each other: -3600 with a lifetime of 30 days gives a
  // validity of 30 days and one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An empty value is left out and counts as success, so an organisation without a state still
  // gets a certificate. OpenSSL applies its size limits here: a country must have two characters
  // and a common name at most 64, otherwise newCert returns null.
  auto add = [&](const char* field, const std::string& value) {
    if (value.empty()) return true;
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (org != nullptr &&
      !(add("C", org->country) && add("ST", org->state) && add("L", org->locality) &&
        add("O", org->organization)))
    return nullptr;
  if (!add("CN", cn)) return nullptr;
  return cert;
}

std::string nameText(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The RFC 2253 form prints the last entry first, so CN leads although it was added last.
  // Dropping ESC_MSB keeps UTF-8 letters readable instead of turning their bytes into backslash
  // escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

std::string base64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes give 4 * 2 + 1 = 9. The resize then drops the NUL and leaves 8.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// A signed-data structure without any signer, used only to carry certificates.
// PKCS7_add_certificate takes its own reference, so the caller's pointers stay the caller's. A
// failed step gives an empty text.
std::string pkcs7Base64(const std::vector<X509*>& certs) {
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr) return "";
  std::string out;
  if (PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
      PKCS7_content_new(p7, NID_pkcs7_data) == 1) {
    bool ok = true;
    for (X509* c : certs) ok = ok && PKCS7_add_certificate(p7, c) == 1;
    // Starting from null makes i2d_PKCS7 allocate the buffer, which is why it is freed here.
    // Freeing null after a failure does nothing.
    unsigned char* der = nullptr;
    int len = ok ? i2d_PKCS7(p7, &der) : -1;
    if (len > 0) out = base64(der, static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  PKCS7_free(p7);
  return out;
}

// The size is part of the text for RSA and EC only; a P-256 key gives "EC 256".
std::string keyType(EVP_PKEY* key) {
  int bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA " + std::to_string(bits);
    case EVP_PKEY_EC: return "EC " + std::to_string(bits);
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return "unknown";
  }
}

}  // namespace

// The context lets OpenSSL work out values from the certificates: "hash" digests the public key of
// `cert`, and "keyid:always" copies the subject key identifier of `issuer` and fails if there is
// none. X509_add_ext stores a copy, so the extension made here is freed in either case.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string TimeText(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm already gives UTC fields, so they are printed with no time zone conversion.
  // The text takes 19 characters plus NUL.
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

// Walks the labels between dots, each of 1 to 63 letters, digits or inner hyphens. For
// "*.a-b.example" only "a-b" and "example" are checked, and the 253 limit also applies without the
// "*.". A star elsewhere, "a..b" and a trailing dot are refused, the last two because they leave
// an empty label; a single label such as "localhost" passes.
bool IsDnsName(const std::string& name) {
  std::string rest = name;
  if (rest.rfind("*.", 0) == 0) rest = rest.substr(2);
  if (rest.empty() || rest.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = rest.find('.', start);
    std::string label = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

Result<std::unique_ptr<Pki>> Pki::Create() {
  std::unique_ptr<Pki> pki(new Pki());
  pki->root_key_ = newEcKey();
  pki->inter_key_ = newEcKey();
  pki->server_key_ = newEcKey();
  if (!pki->root_key_ || !pki->inter_key_ || !pki->server_key_)
    return Error(OpenSSLErrorText("key generation failed"));

  // Back-dated by an hour so that clocks a little behind still accept the chain.
  pki->root_ = newCert("Zavrin Sandbox Root CA", -3600, 3650 * kDay, nullptr);
  // The intermediate expires before the root, so it never outlives its signer. The server
  // certificate lasts 30 days from this call.
  pki->inter_ = newCert("Zavrin Sandbox Issuing CA", -3600, 3000 * kDay, nullptr);
  pki->server_cert_ = newCert("localhost", -3600, 30 * kDay, nullptr);
  if (!pki->root_ || !pki->inter_ || !pki->server_cert_) return Error(OpenSSLErrorText("certificate set-up failed"));

  X509* root = pki->root_.get();
  X509* inter = pki->inter_.get();
  X509* server = pki->server_cert_.get();
  // Self-signed, so the root is both subject and issuer. The public key must be set before the
  // "hash" identifier, and that identifier must exist before the two blocks below can point to it.
  // Each && stops the chain at the first failure.
  bool ok = X509_set_issuer_name(root, X509_get_subject_name(root)) == 1 &&
            X509_set_pubkey(root, pki->root_key_.get()) == 1 &&
            AddExtension(root, root, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(root, root, NID_subject_key_identifier, "hash") &&
            X509_sign(root, pki->root_key_.get(), EVP_sha256()) > 0;
  // The pathlen of 0 means that only end-entity certificates, no further CA, may follow this one
  // in a chain.
  ok = ok && X509_set_issuer_name(inter, X509_get_subject_name(root)) == 1 &&
       X509_set_pubkey(inter, pki->inter_key_.get()) == 1 &&
       AddExtension(inter, root, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
       AddExtension(inter, root, NID_key_usage, "critical,keyCertSign,cRLSign") &&
       AddExtension(inter, root, NID_subject_key_identifier, "hash") &&
       AddExtension(inter, root, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(inter, pki->root_key_.get(), EVP_sha256()) > 0;
  // Signed by the root directly, not by the intermediate, so a client that trusts the root needs
  // no other certificate to verify the HTTPS server.
  ok = ok && X509_set_issuer_name(server, X509_get_subject_name(root)) == 1 &&
       X509_set_pubkey(server, pki->server_key_.get()) == 1 &&
       AddExtension(server, root, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(server, root, NID_key_usage, "critical,digitalSignature") &&
       AddExtension(server, root, NID_ext_key_usage, "serverAuth") &&
       AddExtension(server, root, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
       AddExtension(server, root, NID_subject_key_identifier, "hash") &&
       AddExtension(server, root, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(server, pki->root_key_.get(), EVP_sha256()) > 0;
  if (!ok) return Error(OpenSSLErrorText("certificate signing failed"));
  pki->root_pem_ = CertificatePem(root);
  pki->inter_pem_ = CertificatePem(inter);
  return pki;
}

Result<ReqPtr> Pki::ParseRequest(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The failed read leaves an entry in OpenSSL's error queue. It is cleared because
  // OpenSSLErrorText reports the oldest entry and would blame a later failure on this one.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error("csr is not PEM");
  }
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  // From here `data` is released on each return path, including the type error just below.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
      data, [](unsigned char* p) { OPENSSL_free(p); });
  if (type != "CERTIFICATE REQUEST") return Error("csr PEM block has type " + type);
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a copy and `data`
  // stays at the start of its buffer.
  const unsigned char* p = data;
  ReqPtr req(d2i_X509_REQ(nullptr, &p, len));
  if (!req) return Error(OpenSSLErrorText("csr does not parse"));
  // A get0 result still belongs to the request and must not be freed. Verifying with that key
  // shows that the requester holds the matching private key.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (key == nullptr || X509_REQ_verify(req.get(), key) != 1)
    return Error(OpenSSLErrorText("csr signature is invalid"));
  return req;
}

Result<IssuedCertificate> Pki::Issue(X509_REQ* req, const std::vector<std::string>& dns_names,
                                     const SubjectOrganisation* org, int years) {
  // Only the public key is taken from the request. Its subject and any extensions it asks for are
  // ignored; the names come from the arguments.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  if (key == nullptr || dns_names.empty()) return Error("nothing to issue");
  // Valid from five minutes ago. A year is 365 days with no leap days, so years = 1 ends
  // 31,536,000 seconds from now.
  X509Ptr leaf = newCert(dns_names.front(), -300, static_cast<long>(years) * 365 * kDay, org);
  if (!leaf) return Error(OpenSSLErrorText("certificate set-up failed"));
  X509* cert = leaf.get();

  // The SAN is built from GENERAL_NAME values, not from a config string, so that a name can
  // never smuggle in other entries.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  // Ownership moves inwards: set0 hands the string to the name and push hands the name to the
  // list, so one GENERAL_NAMES_free releases them all.
  for (const std::string& dns : dns_names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(sans, gn);
  }
  // Encodes a copy into the certificate, which is why the list can be freed straight after,
  // whether or not this worked.
  bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(sans);

  // Key encipherment is meant for RSA key exchange; other key types only sign.
  const char* usage = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA
                          ? "critical,digitalSignature,keyEncipherment"
                          : "critical,digitalSignature";
  ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(inter_.get())) == 1 &&
       X509_set_pubkey(cert, key) == 1 &&
       AddExtension(cert, inter_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert, inter_.get(), NID_key_usage, usage) &&
       AddExtension(cert, inter_.get(), NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert, inter_.get(), NID_subject_key_identifier, "hash") &&
       AddExtension(cert, inter_.get(), NID_authority_key_identifier, "keyid:always") &&
       X509_sign(cert, inter_key_.get(), EVP_sha256()) > 0;
  if (!ok) return Error(OpenSSLErrorText("certificate signing failed"));

  IssuedCertificate out;
  out.pem = CertificatePem(cert);
  // Order matters to TLS software that reads a chain file: the issuer of the leaf comes first.
  out.chain_pem = inter_pem_ + root_pem_;
  out.pkcs7_base64 = pkcs7Base64({cert, inter_.get(), root_.get()});
  // The first serial byte is never zero, so the hex text always has 32 digits. BN_bn2hex allocates
  // it, hence the copy and the free.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  out.serial_hex = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  out.subject_dn = nameText(X509_get_subject_name(cert));
  out.issuer_dn = nameText(X509_get_issuer_name(cert));
  out.not_before = TimeText(X509_get0_notBefore(cert));
  out.not_after = TimeText(X509_get0_notAfter(cert));
  out.key_type = keyType(key);
  return out;
}

std::string OpenSSLErrorText(const std::string& what) {
  // The queue belongs to the calling thread, so this has to run on the thread where the call
  // failed, before other OpenSSL calls add to it. With an empty queue `what` comes back unchanged.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

}  // namespace zavrin::sandbox
