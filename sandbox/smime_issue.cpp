// Reading the bulk CSV (libcsv, strict), issuing S/MIME certificates under the sandbox's
// intermediate, and packing the archive that the API-key call answers (libzip).
#include <csv.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <memory>

#include "pki.h"
#include "smime_state.h"
#include "store.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;

// ParseBulkCsv compares the header with this list position by position and then fills BulkRow from
// fields 0 to 8 in the same order. A change of order here therefore needs the same change in
// BulkRow and in that initialiser.
constexpr std::array<const char*, 9> kColumns = {
    "FriendlyName", "Email", "Email2", "Email3", "GivenName",
    "Surname", "PickupPassword", "CertType", "CSR"};

// The state libcsv hands back to the callbacks through its void pointer. Fields gather in current
// until the record ends, then the whole row moves to records.
struct CsvReading {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
};

// The data is not null-terminated and belongs to the parser, which reuses its buffer, so each
// field is copied by length.
void onField(void* data, size_t len, void* user) {
  auto* r = static_cast<CsvReading*>(user);
  r->current.emplace_back(static_cast<const char*>(data), len);
}

// The int is the character that ended the record and is not needed. A moved-from vector has no
// guaranteed content, hence the clear before the next record starts to fill it.
void onRecord(int, void* user) {
  auto* r = static_cast<CsvReading*>(user);
  r->records.push_back(std::move(r->current));
  r->current.clear();
}

// Fields keep their blanks: libcsv would trim spaces and tabs around unquoted fields.
int noSpace(unsigned char) { return 0; }

// With a null output pointer OpenSSL allocates the buffer itself, so it has to go back through
// OPENSSL_free. A failed encoding gives a length of zero or less and becomes an empty string.
std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string s(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(out);
  return s;
}

// The free function is a template argument, so the deleter has no state and the pointers below
// need no deleter passed at construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string pkcs7Der(const std::vector<X509*>& certs) {
  Pkcs7Ptr p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
    return {};
  for (X509* c : certs) PKCS7_add_certificate(p7.get(), c);
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7.get(), &out);
  std::string s(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(out);
  return s;
}

// A PKCS#12 of `key` (may be null) and `leaf` with the chain, under `password`; `legacy`
// picks RC2-40 and 3DES with SHA-1, as older CAs wrote them.
std::string pkcs12Der(EVP_PKEY* key, X509* leaf, X509* inter, X509* root,
                      const std::string& password, const std::string& name, bool legacy) {
  // In OpenSSL 3 RC2 is found only in the legacy provider, while 3DES and SHA-1 come from the
  // default one, so this branch needs both.
  if (legacy) {
    // Both stay loaded until the process ends (the default one would be switched off by
    // loading another explicitly).
    struct Providers {
      OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
      OSSL_PROVIDER* old = OSSL_PROVIDER_load(nullptr, "legacy");
      ~Providers() {
        if (old != nullptr) OSSL_PROVIDER_unload(old);
        if (base != nullptr) OSSL_PROVIDER_unload(base);
      }
    };
    // Being a local static, this is loaded once, on the first legacy call, and later calls reuse
    // it. A failed load is remembered too: each later legacy call then returns an empty string,
    // which planMember reports as an error.
    static const Providers providers;
    if (providers.old == nullptr) return {};
  }
  // The stack only borrows the two certificates. That is why it is released with sk_X509_free,
  // which frees the container and leaves its elements alone.
  STACK_OF(X509)* ca = sk_X509_new_null();
  sk_X509_push(ca, inter);
  sk_X509_push(ca, root);
  // A zero for the algorithms or the iteration counts leaves the choice to OpenSSL's defaults.
  // When a key is given it must match the leaf, otherwise the call fails and the result is an
  // empty string.
  Pkcs12Ptr p12(PKCS12_create(password.c_str(), name.c_str(), key, leaf, ca,
                              legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0,
                              legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0, 0, 0, 0));
  sk_X509_free(ca);
  if (!p12) return {};
  unsigned char* out = nullptr;
  int n = i2d_PKCS12(p12.get(), &out);
  std::string s(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(out);
  return s;
}

}  // namespace

// Four characters come out for every three bytes begun, and EVP_EncodeBlock also writes a
// terminating NUL, hence the extra byte that the resize drops again. For 4 bytes the buffer is 4 *
// (6 / 3) + 1 = 9 and the result has 8 characters. Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The organisations must already be in `seed`, since every id is looked up there; parseSeedOrThrow
// therefore calls this last. A missing or null list means no keys, and a key without organisations
// is accepted with an empty list.
std::vector<ApiKey> ParseApiKeys(const YAML::Node& node, const Seed& seed) {
  std::vector<ApiKey> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) throw std::runtime_error("api_keys must be a list");
  for (size_t i = 0; i < node.size(); ++i) {
    const std::string where = "api_keys[" + std::to_string(i) + "]";
    const YAML::Node& k = node[i];
    if (!k.IsMap() || !k["key"] || !k["key"].IsScalar() || k["key"].as<std::string>().empty())
      throw std::runtime_error(where + " must be a mapping with a non-empty key");
    ApiKey key{k["key"].as<std::string>(), {}};
    if (k["organizations"] && !k["organizations"].IsNull()) {
      if (!k["organizations"].IsSequence())
        throw std::runtime_error(where + ": organizations must be a list");
      for (const YAML::Node& id : k["organizations"]) {
        const std::string text = id.as<std::string>();
        bool known = false;
        for (const Organisation& o : seed.organisations) known = known || o.id == text;
        if (!known) throw std::runtime_error(where + ": unknown organisation " + text);
        key.organizations.push_back(text);
      }
    }
    // Only earlier entries are compared, so the message names the later of two equal keys: if
    // entries 0 and 2 match, it names api_keys[2].
    for (const ApiKey& other : out)
      if (other.key == key.key) throw std::runtime_error(where + ": duplicate key");
    out.push_back(std::move(key));
  }
  return out;
}

// The whole text is read into records first and checked afterwards. The first bad record ends the
// call with an error, so a caller never gets part of a file.
Result<std::vector<BulkRow>> ParseBulkCsv(const std::string& text) {
  struct csv_parser parser;
  // CSV_STRICT makes misplaced quotes an error, and CSV_STRICT_FINI does the same for a quoted
  // field still open at the end of the text.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) return Error("csv parser set-up failed");
  csv_set_space_func(&parser, noSpace);
  CsvReading reading;
  const size_t used = csv_parse(&parser, text.data(), text.size(), onField, onRecord, &reading);
  // csv_parse stops early on an error, so a count below the text's size means failure. csv_fini
  // must still run after a full parse, because it delivers a last record that has no line break
  // after it.
  const bool complete = used == text.size() && csv_fini(&parser, onField, onRecord, &reading) == 0;
  // The reason is read and copied before csv_free, while the parser still holds its error code.
  const std::string why = csv_strerror(csv_error(&parser));
  csv_free(&parser);
  if (!complete) return Error("bulk csv does not parse: " + why);
  if (reading.records.empty()) return Error("bulk csv is empty");
  const auto& header = reading.records.front();
  if (header.size() != kColumns.size()) return Error("bulk csv header must have nine columns");
  // The names must match exactly, including case, and columns are counted from 1 in the message: a
  // mismatch at i = 2 reads "column 3 must be Email2".
  for (size_t i = 0; i < kColumns.size(); ++i)
    if (header[i] != kColumns[i])
      return Error(std::string("bulk csv header column ") + std::to_string(i + 1) + " must be " +
                   kColumns[i]);
  if (reading.records.size() < 2) return Error("bulk csv has no data record");
  std::vector<BulkRow> rows;
  // Record 0 is the header, so r is also the number of the data record used in the messages,
  // starting at 1.
  for (size_t r = 1; r < reading.records.size(); ++r) {
    const auto& f = reading.records[r];
    const std::string where = "bulk csv record " + std::to_string(r) + ": ";
    if (f.size() != kColumns.size()) return Error(where + "must have nine fields");
    BulkRow row{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
    if (row.cert_type != "email_only" && row.cert_type != "natural_legal_lcp")
      return Error(where + "unknown CertType " + row.cert_type);
    if (row.email.find('@') == std::string::npos) return Error(where + "Email is not a mail address");
    // Without a CSR, IssueSmime generates the key and delivers it in a PKCS#12, which needs the
    // password. With a CSR no private key is handed out, so the password may be empty.
    if (row.csr.empty() && row.pickup_password.empty())
      return Error(where + "a CSR or a PickupPassword is required");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only the public key is taken from a CSR; names, addresses and extensions come from the row and
// from this function. `key` is a borrowed pointer into either `req` or `generated`, so both owners
// are declared at function scope and outlive its last use. `ok` collects the results of the build
// steps, and once it is false the later && chains are skipped until the single check after
// signing.
Result<SmimeIssued> IssueSmime(Pki& pki, const BulkRow& row) {
  PkeyPtr generated;
  EVP_PKEY* key = nullptr;
  ReqPtr req;
  if (!row.csr.empty()) {
    auto parsed = Pki::ParseRequest(row.csr);
    if (!parsed.ok()) return parsed.error();
    req = std::move(parsed.value());
    key = X509_REQ_get0_pubkey(req.get());
    if (key == nullptr) return Error("CSR without a public key");
  } else {
    generated.reset(EVP_EC_gen("P-256"));
    key = generated.get();
    if (key == nullptr) return Error(OpenSSLErrorText("key generation failed"));
  }

  X509Ptr cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return Error("certificate set-up failed");
  // Clearing the top bit keeps the DER integer positive without a padding byte, and setting the
  // lowest bit keeps the first byte from being zero. So 0xF2 becomes 0x73 and 0x80 becomes 0x01,
  // and the serial is always exactly 16 bytes, or 32 hex digits in serial_hex.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The common name is the given name and surname with a space only when both are present, and the
  // address when both are empty. Given name "G" with no surname yields "G", not "G ".
  const std::string cn = !row.given_name.empty() || !row.surname.empty()
                             ? row.given_name + (row.given_name.empty() || row.surname.empty() ? "" : " ") + row.surname
                             : row.email;
  // This points at the name inside the certificate, so the entries added below change the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An empty value counts as success and adds no entry. OpenSSL applies its own length limits
  // here, so a common name of more than 64 characters makes the issue fail.
  auto addName = [&](const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // X.509 versions count from zero, so 2 stands for version 3, which extensions require.
  ok = ok && X509_set_version(cert.get(), 2) == 1 && addName("GN", row.given_name) &&
       addName("SN", row.surname) && addName("CN", cn) && addName("emailAddress", row.email);
  // The start lies five minutes back so that a reader whose clock runs slightly behind accepts the
  // certificate at once. The end is 365 days from now, not from that start.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);

  // rfc822Name entries from GENERAL_NAME values, so that an address cannot add entries.
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  for (const std::string* mail : {&row.email, &row.email2, &row.email3}) {
    if (mail->empty()) continue;
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, mail->data(), static_cast<int>(mail->size()));
    // Ownership moves step by step: the string to the general name, the name to the list. The one
    // GENERAL_NAMES_free below releases them all, after the extension has been encoded into the
    // certificate.
    GENERAL_NAME_set0_value(gn, GEN_EMAIL, ia5);
    sk_GENERAL_NAME_push(sans, gn);
  }
  ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(sans);
  X509* inter = pki.intermediate();
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // The public key must be set before the subject key identifier, whose "hash" is computed from
  // it. Signing comes last because the signature covers everything set before. RSA keys can
  // encrypt a message key directly (keyEncipherment), whereas EC keys derive one (keyAgreement).
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(inter)) == 1 &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       AddExtension(cert.get(), inter, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), inter, NID_key_usage,
              rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature,keyAgreement") &&
       AddExtension(cert.get(), inter, NID_ext_key_usage, "emailProtection") &&
       AddExtension(cert.get(), inter, NID_subject_key_identifier, "hash") &&
       AddExtension(cert.get(), inter, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(cert.get(), pki.intermediate_key(), EVP_sha256()) > 0;
  if (!ok) return Error(OpenSSLErrorText("certificate signing failed"));

  SmimeIssued out;
  out.leaf_der = der(cert.get());
  out.leaf_pem = CertificatePem(cert.get());
  out.chain_pem = CertificatePem(inter) + CertificatePem(pki.root());
  // planMember reads these by index: 0 is the intermediate, 1 the root.
  out.chain_der = {der(inter), der(pki.root())};
  out.pkcs7_der = pkcs7Der({cert.get(), inter, pki.root()});
  // `generated` is set only when the row had no CSR. Otherwise key_der and pkcs12_der stay empty,
  // and planMember takes an empty key_der as the sign that there is no private key.
  if (generated) {
    unsigned char* p8 = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &p8) : 0;
    out.key_der.assign(reinterpret_cast<char*>(p8), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(p8);
    PKCS8_PRIV_KEY_INFO_free(info);
    out.pkcs12_der = pkcs12Der(key, cert.get(), inter, pki.root(), row.pickup_password,
                               row.friendly_name, false);
    if (out.pkcs12_der.empty()) return Error(OpenSSLErrorText("PKCS#12 set-up failed"));
  }
  BIGNUM* sn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr);
  char* hex = sn != nullptr ? BN_bn2hex(sn) : nullptr;
  out.serial_hex = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(sn);
  out.not_before = TimeText(X509_get0_notBefore(cert.get()));
  out.not_after = TimeText(X509_get0_notAfter(cert.get()));
  out.key_alg = rsa ? "RSA" : "EC";
  return out;
}

namespace {

// One archive member, worked out before libzip is involved. `attributes` holds the host system and
// the external attribute word; `corrupt` asks BuildSmimeArchive to damage the bytes once the
// archive is complete.
struct MemberPlan {
  std::string name;
  std::string data;
  bool directory = false;
  bool deflate = true;
  std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes;
  bool corrupt = false;
};

// A kind listed here without a branch in planMember yields a member with no data, which is how
// "empty" works.
const char* const kKinds[] = {"pem", "p12", "p12_legacy", "p7b", "der", "der_in_junk", "text",
                              "empty", "corrupt", "dir", "dir_attr", "big"};

// Serves two callers. With `issued` null it only checks the description and returns before
// touching either pointer, as CheckArchiveLayout needs; otherwise both pointers must be set and
// the data is filled in. A "deflate" that is not a boolean is ignored and the member stays
// compressed.
Result<MemberPlan> planMember(const json& m, const SmimeIssued* issued, const BulkRow* row) {
  if (!m.is_object() || !m.contains("name") || !m["name"].is_string() ||
      !m.contains("kind") || !m["kind"].is_string())
    return Error("every archive member needs a text name and kind");
  MemberPlan plan;
  plan.name = m["name"].get<std::string>();
  const std::string kind = m["kind"].get<std::string>();
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    return Error("unknown archive member kind " + kind);
  if (m.contains("deflate") && m["deflate"].is_boolean()) plan.deflate = m["deflate"].get<bool>();
  if (kind == "text" && !(m.contains("text") && m["text"].is_string()))
    return Error("a text member needs a text");
  if (issued == nullptr) return plan;

  if (kind == "pem") {
    plan.data = issued->leaf_pem + issued->chain_pem;
  } else if (kind == "p12") {
    plan.data = issued->pkcs12_der;
  } else if (kind == "p12_legacy") {
    // Rebuilt from the key and chain with the older ciphers.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(issued->key_der.data());
    // For a row with a CSR there is no stored key, so `info` and `key` stay null and the PKCS#12
    // carries certificates only. The d2i call advances the pointer it is given, hence the separate
    // `p`.
    PKCS8_PRIV_KEY_INFO* info =
        issued->key_der.empty() ? nullptr : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(issued->key_der.size()));
    PkeyPtr key(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    auto load = [](const std::string& d) {
      const unsigned char* q = reinterpret_cast<const unsigned char*>(d.data());
      return X509Ptr(d2i_X509(nullptr, &q, static_cast<long>(d.size())));
    };
    X509Ptr leaf = load(issued->leaf_der), inter = load(issued->chain_der[0]), root = load(issued->chain_der[1]);
    // A member "password" stands for a CA that protected the archive otherwise than asked.
    const std::string password =
        m.contains("password") && m["password"].is_string() ? m["password"].get<std::string>() : row->pickup_password;
    plan.data = pkcs12Der(key.get(), leaf.get(), inter.get(), root.get(), password, row->friendly_name, true);
    if (plan.data.empty()) return Error(OpenSSLErrorText("legacy PKCS#12 set-up failed"));
  } else if (kind == "p7b") {
    // CA certificates first, so that the reader has to pick the end-entity one.
    std::vector<X509Ptr> owned;
    for (const std::string* d : {&issued->chain_der[1], &issued->chain_der[0], &issued->leaf_der}) {
      const unsigned char* q = reinterpret_cast<const unsigned char*>(d->data());
      owned.emplace_back(d2i_X509(nullptr, &q, static_cast<long>(d->size())));
    }
    plan.data = pkcs7Der({owned[0].get(), owned[1].get(), owned[2].get()});
  } else if (kind == "der") {
    plan.data = issued->leaf_der;
  } else if (kind == "der_in_junk") {
    // The certificate starts at offset 8, after four letters and four further bytes, and more
    // bytes follow it. A reader has to search for it rather than decode from the first byte.
    plan.data = "junk\x30\x82\x7f\xff" + issued->leaf_der + "\x30\x03more junk";
  } else if (kind == "text") {
    plan.data = m["text"].get<std::string>();
  } else if (kind == "corrupt") {
    plan.data = issued->leaf_pem;
    // Stored uncompressed whatever "deflate" says, because BuildSmimeArchive finds the member by
    // searching the finished archive for these plain bytes.
    plan.deflate = false;
    plan.corrupt = true;
  } else if (kind == "dir") {
    plan.directory = true;
  } else if (kind == "dir_attr") {
    plan.data = issued->leaf_pem;
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0x41ED for a
    // directory with 0755 becomes 0x41ED0000. The member still has file data and a name without a
    // trailing slash being added.
    plan.attributes = {{ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16}};
  } else if (kind == "big") {
    // 25 MiB and 1 KiB, 26,215,424 bytes in all. One repeated letter deflates to very little, so
    // the archive stays small unless "deflate" is false.
    plan.data.assign(25 * 1024 * 1024 + 1024, 'A');
  }
  return plan;
}

}  // namespace

// An empty array passes. The first bad member decides the error.
Result<void> CheckArchiveLayout(const json& layout) {
  if (!layout.is_array()) return Error("the archive is an array of members");
  for (const json& m : layout) {
    auto plan = planMember(m, nullptr, nullptr);
    if (!plan.ok()) return plan.error();
  }
  return Ok{};
}

Result<std::string> BuildSmimeArchive(const std::optional<json>& layout, const SmimeIssued& issued,
                                      const BulkRow& row) {
  json members = layout ? *layout
                      : (row.csr.empty() ? json::array({{{"name", "certificate.p12"}, {"kind", "p12"}}})
                                         : json::array({{{"name", "certificate.pem"}, {"kind", "pem"}},
                                                        {{"name", "certificate.p7b"}, {"kind", "p7b"}}}));
  // libzip does not copy the member data (the last argument of zip_source_buffer is 0) and reads
  // it only in zip_close. The plans must therefore be complete before the first member is added
  // and stay unchanged until the archive is closed.
  std::vector<MemberPlan> plans;
  for (const json& m : members) {
    auto plan = planMember(m, &issued, &row);
    if (!plan.ok()) return plan.error();
    plans.push_back(std::move(plan.value()));
  }
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  if (out == nullptr) return Error("zip set-up failed");
  // zip_close gives up the archive's reference to the source. This extra one keeps the buffer
  // alive so that the finished bytes can be read from it afterwards.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, nullptr);
  if (archive == nullptr) {
    zip_source_free(out);
    return Error("zip set-up failed");
  }
  for (const MemberPlan& p : plans) {
    zip_int64_t index;
    if (p.directory) {
      index = zip_dir_add(archive, p.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(archive, p.data.data(), p.data.size(), 0);
      index = data == nullptr ? -1 : zip_file_add(archive, p.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // The archive takes over the source only when the add succeeds; after a failure it still
      // belongs to this function.
      if (index < 0 && data != nullptr) zip_source_free(data);
    }
    if (index < 0) {
      // The text belongs to the archive, so it is copied before zip_discard.
      std::string why = zip_strerror(archive);
      zip_discard(archive);
      zip_source_free(out);
      return Error("cannot add member " + p.name + ": " + why);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             p.deflate && !p.directory ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (p.attributes)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                       p.attributes->first, p.attributes->second);
  }
  // A failed close leaves the archive open, so it has to be discarded explicitly.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(out);
    return Error("zip write failed");
  }
  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    zip_source_close(out);
  }
  zip_source_free(out);
  // A corrupt member: its stored bytes changed after the checksum was written.
  for (const MemberPlan& p : plans) {
    if (!p.corrupt) continue;
    // One bit flips in the middle of the member, at offset 500 for 1000 bytes. Its length and the
    // ZIP structure stay intact, so only the checksum comparison fails.
    size_t at = bytes.find(p.data);
    if (at != std::string::npos) bytes[at + p.data.size() / 2] ^= 0x01;
  }
  return bytes;
}

}  // namespace zavrin::sandbox
