// ZIP extraction over libzip. The archive stays in the caller's memory (a buffer source that
// does not copy it); members are read into growing buffers, never sized from the sizes the
// archive declares, and cut at the member read limit.
#include "client/zip_extract.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "base/handle.h"
#include "base/strings.h"
#include "client/der_scan.h"
#include "client/pkcs12.h"
#include "log/log.h"
#include "tls/openssl.h"

namespace zavrin::client {
namespace {

using ZipPtr = std::unique_ptr<zip_t, FreeWith<zip_discard>>;
using ZipFilePtr = std::unique_ptr<zip_file_t, FreeWith<zip_fclose>>;
using PKCS7Ptr = std::unique_ptr<PKCS7, FreeWith<PKCS7_free>>;

// The member's name in double quotes with special characters escaped.
std::string quoted(std::string_view name) {
  std::string q = log::QuoteIfNeeded(name);
  if (q.empty() || q.front() != '"') q = "\"" + q + "\"";
  return q;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Opens the archive over the caller's bytes (not copied; the bytes must outlive the handle).
Result<ZipPtr> openArchive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return ZipPtr(archive);
}

// A member the extractors look at: its index and its name as stored.
struct Member {
  zip_uint64_t index = 0;
  std::string name;
};

// The members in central-directory order, directories left out: a name ending in "/", or
// stored attributes that say directory (Unix mode bits from Unix and macOS creators, the
// MS-DOS directory bit from FAT, NTFS and VFAT creators; NTFS is 10 in the format's table,
// and 11 is what some writers put there).
std::vector<Member> listFiles(zip_t* archive) {
  std::vector<Member> out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    std::string name = raw != nullptr ? raw : "";
    if (endsWith(name, "/")) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0) {
      if ((opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) &&
          ((attributes >> 16) & S_IFMT) == S_IFDIR) {
        continue;
      }
      constexpr zip_uint32_t kDosDirectory = 0x10;
      const bool dos = opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
                       opsys == ZIP_OPSYS_MVS || opsys == ZIP_OPSYS_VFAT;
      if (dos && (attributes & kDosDirectory) != 0) {
        continue;
      }
    }
    out.push_back({index, std::move(name)});
  }
  return out;
}

// Reads a member up to kZipMemberReadLimit bytes. A member cut at the limit is not read to its
// end, so its checksum is not verified. The buffer is never sized from the sizes the archive
// declares alone: it starts at the member's compressed size bounded by the archive's real size
// (a stored member then fits at once, with no second copy) and grows by doubling as data
// arrives, never past the limit.
Result<std::string> readMember(zip_t* archive, zip_uint64_t index, size_t archiveSize) {
  constexpr size_t kChunk = 64 * 1024;
  ZipFilePtr file(zip_fopen_index(archive, index, 0));
  if (!file) return Error(zip_strerror(archive));
  size_t initial = kChunk;
  zip_stat_t st;
  if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_SIZE) != 0) {
    initial = std::max<size_t>(initial, std::min<zip_uint64_t>(st.comp_size, archiveSize));
  }
  std::string out;
  out.reserve(std::min(initial, kZipMemberReadLimit));
  std::vector<char> chunk(kChunk);
  while (out.size() < kZipMemberReadLimit) {
    const size_t want = std::min(kChunk, kZipMemberReadLimit - out.size());
    const zip_int64_t got = zip_fread(file.get(), chunk.data(), want);
    if (got < 0) return Error(zip_file_strerror(file.get()));
    if (got == 0) break;
    const auto n = static_cast<size_t>(got);
    if (out.size() + n > out.capacity()) {
      out.reserve(std::min(kZipMemberReadLimit, std::max(out.capacity() * 2, out.size() + n)));
    }
    out.append(chunk.data(), n);
  }
  return out;
}

Result<std::string> pemOf(X509* cert) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return opensslError("failed to encode certificate as PEM: ", "error");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

bool isCA(X509* cert) {
  int critical = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  const bool ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

// The first certificate that is no CA certificate, else the first one.
template <typename Certificates>
X509* endEntity(const Certificates& certs) {
  for (X509* c : certs) {
    if (!isCA(c)) return c;
  }
  return certs.front();
}

// One whole member as a DER certificate, no trailing bytes.
Result<tls::X509Ptr> parseDERCertificate(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  tls::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return opensslError("x509: ", "malformed certificate");
  if (cursor != start + der.size()) return Error("x509: trailing data");
  return cert;
}

// One whole member as a PKCS#7 structure of a kind that carries certificates (signed data or
// signed and enveloped data), no trailing bytes.
Result<PKCS7Ptr> parsePKCS7(std::string_view der) {
  if (der.empty()) return Error("pkcs7: input data is empty");
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  PKCS7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p7) return opensslError("pkcs7: ", "malformed data");
  if (cursor != start + der.size()) return Error("pkcs7: trailing data");
  if (!PKCS7_type_is_signed(p7.get()) && !PKCS7_type_is_signedAndEnveloped(p7.get()) &&
      !PKCS7_type_is_enveloped(p7.get()) && !PKCS7_type_is_encrypted(p7.get())) {
    return Error("pkcs7: cannot parse data: unimplemented content type");
  }
  return p7;
}

std::vector<X509*> certificatesOf(PKCS7* p7) {
  STACK_OF(X509)* certs = nullptr;
  if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr) certs = p7->d.sign->cert;
  if (PKCS7_type_is_signedAndEnveloped(p7) && p7->d.signed_and_enveloped != nullptr) {
    certs = p7->d.signed_and_enveloped->cert;
  }
  std::vector<X509*> out;
  for (int i = 0; i < sk_X509_num(certs); ++i) out.push_back(sk_X509_value(certs, i));
  return out;
}

// What one member gives the PEM extraction.
struct MemberOutcome {
  std::optional<CertificatePEM> found;
  std::optional<Error> x509Error;
  std::optional<Error> pkcs7Error;
};

Result<MemberOutcome> examineMember(const Member& member, const std::string& data,
                                    const std::string& pickupPassword) {
  MemberOutcome outcome;
  const std::string_view text = TrimSpace(data);
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    outcome.found = CertificatePEM{std::string(text) + "\n", ""};
    return outcome;
  }

  const std::string lower = lowered(member.name);
  if (endsWith(lower, ".p12") || endsWith(lower, ".pfx")) {
    auto decoded = decodePKCS12(data, pickupPassword);
    if (!decoded) {
      Error cause = std::move(decoded).error();
      return Error("failed to decode pkcs12 file " + quoted(member.name) +
                       " (wrong pickup password?): " + cause.message(),
                   cause);
    }
    auto key = privateKeyPEM(decoded->key.get());
    if (!key) {
      Error cause = std::move(key).error();
      return Error("failed to marshal private key from pkcs12 file " + quoted(member.name) +
                       ": " + cause.message(),
                   cause);
    }
    auto cert = pemOf(decoded->certificates.front().get());
    if (!cert) return std::move(cert).error();
    outcome.found = CertificatePEM{std::move(cert).value(), std::move(key).value()};
    return outcome;
  }

  auto der = parseDERCertificate(data);
  if (der) {
    auto cert = pemOf(der->get());
    if (!cert) return std::move(cert).error();
    outcome.found = CertificatePEM{std::move(cert).value(), ""};
    return outcome;
  }
  outcome.x509Error = std::move(der).error();

  auto p7 = parsePKCS7(data);
  if (p7) {
    const std::vector<X509*> certs = certificatesOf(p7->get());
    if (!certs.empty()) {
      auto cert = pemOf(endEntity(certs));
      if (!cert) return std::move(cert).error();
      outcome.found = CertificatePEM{std::move(cert).value(), ""};
    }
    return outcome;
  }

  const std::vector<tls::X509Ptr> scanned = scanDERCertificates(data);
  if (!scanned.empty()) {
    std::vector<X509*> certs;
    for (const auto& c : scanned) certs.push_back(c.get());
    auto cert = pemOf(endEntity(certs));
    if (!cert) return std::move(cert).error();
    outcome.found = CertificatePEM{std::move(cert).value(), ""};
    return outcome;
  }
  outcome.pkcs7Error = std::move(p7).error();
  return outcome;
}

}  // namespace

Result<PKCSFile> ExtractPKCSFromZip(std::string_view zip) {
  if (zip.empty()) return Error("zip is empty");
  auto archive = openArchive(zip);
  if (!archive) return std::move(archive).error();
  for (const Member& member : listFiles(archive->get())) {
    const std::string lower = lowered(member.name);
    std::string kind;
    if (endsWith(lower, ".p12") || endsWith(lower, ".pfx")) {
      kind = ".p12";
    } else if (endsWith(lower, ".p7b") || endsWith(lower, ".p7c")) {
      kind = ".p7b";
    } else {
      continue;
    }
    auto data = readMember(archive->get(), member.index, zip.size());
    if (!data) return std::move(data).error();
    return PKCSFile{std::move(data).value(), std::move(kind)};
  }
  return Error("no PKCS#12 or PKCS#7 file found in zip");
}

Result<CertificatePEM> ExtractFirstCertificatePEMFromZip(std::string_view zip,
                                                         const std::string& pickupPassword) {
  if (zip.empty()) return Error("zip is empty");
  auto archive = openArchive(zip);
  if (!archive) return std::move(archive).error();

  std::optional<Error> lastX509;
  std::optional<Error> lastPKCS7;
  // Members are examined one at a time; only the current one is held in memory.
  for (const Member& member : listFiles(archive->get())) {
    auto data = readMember(archive->get(), member.index, zip.size());
    if (!data) continue;  // an unreadable member is skipped; a later one may serve
    auto outcome = examineMember(member, *data, pickupPassword);
    OPENSSL_cleanse(data->data(), data->size());
    if (!outcome) return std::move(outcome).error();
    if (outcome->found) return std::move(*outcome->found);
    if (outcome->x509Error) lastX509 = std::move(outcome->x509Error);
    if (outcome->pkcs7Error) lastPKCS7 = std::move(outcome->pkcs7Error);
  }
  if (lastPKCS7) {
    return Error("no certificate found in zip (last pkcs7 parse error: " + lastPKCS7->message() +
                     ")",
                 *lastPKCS7);
  }
  if (lastX509) {
    return Error(
        "no certificate found in zip (last x509 parse error: " + lastX509->message() + ")",
        *lastX509);
  }
  return Error("no certificate found in zip");
}

}  // namespace zavrin::client
