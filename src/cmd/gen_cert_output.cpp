#include "cmd/gen_cert_output.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/strings.h"
#include "files/files.h"

namespace zavrin::cmd {
namespace {

Result<std::string> serialHex(X509* cert) {
  using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return Error("unreadable serial number");
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return Error("unreadable serial number");
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

Result<std::chrono::system_clock::time_point> timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error("unreadable validity period");
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Whether the subjectAltName extension holds `name` as a DNS entry, compared without regard to
// case and as it stands otherwise (no wildcard matching).
bool hasDNSName(X509* cert, const std::string& name) {
  tls::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    const std::string_view dns(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
    if (EqualFold(dns, name)) return true;
  }
  return false;
}

}  // namespace

Result<LeafCertificate> ReadLeaf(std::string_view bundle) {
  tls::BioPtr bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return Error("out of memory");
  LeafCertificate leaf;
  leaf.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf.certificate) return Error("no certificate in the bundle");
  auto serial = serialHex(leaf.certificate.get());
  if (!serial) return std::move(serial).error();
  leaf.serial = std::move(*serial);
  auto notAfter = timeOf(X509_get0_notAfter(leaf.certificate.get()));
  if (!notAfter) return std::move(notAfter).error();
  leaf.notAfter = *notAfter;
  return leaf;
}

bool Covers(const LeafCertificate& leaf, const std::vector<std::string>& domains) {
  if (domains.empty() || !leaf.certificate) return false;
  for (const std::string& domain : domains) {
    if (domain.empty()) return false;
    // The host check reads a requested "*.example.test" as a name with a star in it, which no
    // wildcard entry matches: a wildcard is covered by the same wildcard.
    if (domain.rfind("*.", 0) == 0) {
      if (!hasDNSName(leaf.certificate.get(), domain)) return false;
      continue;
    }
    // The subject's common name counts only when there are no DNS entries, as for TLS clients.
    if (X509_check_host(leaf.certificate.get(), domain.data(), domain.size(),
                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

std::optional<LeafCertificate> CurrentCertificate(const std::string& path,
                                                  const std::vector<std::string>& domains,
                                                  long long renewDays,
                                                  std::chrono::system_clock::time_point now) {
  // A bundle is a few kilobytes; the bound only keeps a wrong path from being read whole.
  auto text = files::ReadRegularFile(path);
  if (!text) return std::nullopt;
  auto leaf = ReadLeaf(*text);
  if (!leaf || !Covers(*leaf, domains)) return std::nullopt;
  // In seconds: a day count within the range of int cannot overflow them.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(leaf->notAfter - now).count();
  if (left <= renewDays * 86400) return std::nullopt;
  return std::move(*leaf);
}

}  // namespace zavrin::cmd
