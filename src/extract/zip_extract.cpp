// ZIP extraction over libzip. The archive stays in the caller's memory (a source of our own
// that does not copy it and keeps the archive limits); members are read into growing buffers,
// never sized from the sizes the archive declares, and cut at the member read limit.
#include "extract/zip_extract.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/handle.h"
#include "base/strings.h"
#include "extract/der_scan.h"
#include "extract/pkcs12.h"
#include "log/log.h"
#include "tls/openssl.h"

namespace zavrin::extract {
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

std::string sizeText(size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// One archive opened over the caller's bytes (not copied; they must outlive it), read through a
// libzip source of our own so that every byte libzip takes passes one place that keeps the
// archive limits:
// - while the archive is opened, the bytes read (end records and central directory) are
//   counted against kZipDirectoryReadLimit;
// - while a member is read, the span of archive bytes it covers (its local header to the last
//   byte of data taken) is recorded, and a read that would reach into another member's span is
//   refused. Entries whose data overlap serve the same compressed bytes many times over: forty
//   directory entries naming one local entry of 25 MiB of zeros, or local entries that start
//   inside another's data. Real archives lay their members one after another.
// A refusal fails the libzip call that read, and refusal() says what was refused.
class Archive {
 public:
  static Result<std::unique_ptr<Archive>> Open(std::string_view bytes) {
    std::unique_ptr<Archive> archive(new Archive(bytes));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&Archive::callback, archive.get(), &error);
    if (source == nullptr) {
      Error e(zip_error_strerror(&error));
      zip_error_fini(&error);
      return e;
    }
    zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
    archive->opening_ = false;
    if (handle == nullptr) {
      zip_source_free(source);
      Error e = archive->refusal_ ? Error(*archive->refusal_) : Error(zip_error_strerror(&error));
      zip_error_fini(&error);
      return e;
    }
    zip_error_fini(&error);
    archive->zip_.reset(handle);
    const zip_int64_t entries = zip_get_num_entries(handle, 0);
    if (entries < 0 || static_cast<zip_uint64_t>(entries) > kZipMaxEntries) {
      return Error("zip refused: " + std::to_string(entries) + " entries, more than " +
                   std::to_string(kZipMaxEntries));
    }
    return archive;
  }

  ~Archive() {
    zip_.reset();  // the source calls back into this object until the archive is gone
    zip_error_fini(&error_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  zip_t* get() const { return zip_.get(); }
  const std::optional<std::string>& refusal() const { return refusal_; }

  // Reads a member up to kZipMemberReadLimit bytes, within what is left of kZipTotalReadLimit.
  // A member cut at the member limit is not read to its end, so its checksum is not verified;
  // one that would run past the total is refused. The buffer is never sized from the sizes the
  // archive declares alone: it starts at the member's compressed size bounded by the archive's
  // real size (a stored member then fits at once, with no second copy) and grows by doubling as
  // data arrives, never past the limit.
  Result<std::string> read(const Member& member) {
    spans_.push_back({member.name, 0, 0});
    current_ = spans_.size() - 1;
    struct Done {
      Archive* self;
      ~Done() { self->current_.reset(); }
    } done{this};

    constexpr size_t kChunk = 64 * 1024;
    ZipFilePtr file(zip_fopen_index(zip_.get(), member.index, 0));
    if (refusal_) return Error(*refusal_);
    if (!file) return Error(zip_strerror(zip_.get()));
    const size_t limit = std::min(kZipMemberReadLimit, totalLeft_);
    size_t initial = kChunk;
    zip_stat_t st;
    if (zip_stat_index(zip_.get(), member.index, 0, &st) == 0 &&
        (st.valid & ZIP_STAT_COMP_SIZE) != 0) {
      initial = std::max<size_t>(initial, std::min<zip_uint64_t>(st.comp_size, bytes_.size()));
    }
    std::string out;
    out.reserve(std::min(initial, limit));
    std::vector<char> chunk(kChunk);
    // One byte past the limit is asked for when the total is what limits, to tell a member that
    // ends there from one that runs on.
    const size_t want = limit < kZipMemberReadLimit ? limit + 1 : limit;
    while (out.size() < want) {
      const zip_int64_t got =
          zip_fread(file.get(), chunk.data(), std::min(kChunk, want - out.size()));
      if (refusal_) return Error(*refusal_);
      if (got < 0) return Error(zip_file_strerror(file.get()));
      if (got == 0) break;
      const auto n = static_cast<size_t>(got);
      if (out.size() + n > limit) {
        OPENSSL_cleanse(out.data(), out.size());
        refusal_ = "zip refused: members decompress to more than " + sizeText(kZipTotalReadLimit) +
                   " in total";
        return Error(*refusal_);
      }
      if (out.size() + n > out.capacity()) {
        out.reserve(std::min(limit, std::max(out.capacity() * 2, out.size() + n)));
      }
      out.append(chunk.data(), n);
    }
    totalLeft_ -= out.size();
    return out;
  }

 private:
  struct Span {
    std::string name;
    zip_uint64_t begin = 0;
    zip_uint64_t end = 0;  // begin == end: nothing read yet
  };

  explicit Archive(std::string_view bytes) : bytes_(bytes) { zip_error_init(&error_); }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<Archive*>(self)->serve(data, length, cmd);
  }

  zip_int64_t serve(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return readAt(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
          zip_error_set(&error_, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = bytes_.size();
        st->comp_size = bytes_.size();
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid =
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to =
            zip_source_seek_compute_offset(position_, bytes_.size(), data, length, &error_);
        if (to < 0) return -1;
        position_ = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t readAt(char* out, zip_uint64_t length) {
    if (refusal_) return refuse(*refusal_);
    if (position_ >= bytes_.size()) return 0;
    const zip_uint64_t n = std::min<zip_uint64_t>(length, bytes_.size() - position_);
    if (opening_) {
      directoryRead_ += n;
      if (directoryRead_ > kZipDirectoryReadLimit) {
        return refuse("zip refused: its directory takes more than " +
                      sizeText(kZipDirectoryReadLimit));
      }
    } else if (current_) {
      Span& span = spans_[*current_];
      const zip_uint64_t begin =
          span.begin == span.end ? position_ : std::min(span.begin, position_);
      const zip_uint64_t end = std::max(span.end, position_ + n);
      for (size_t i = 0; i < spans_.size(); ++i) {
        const Span& other = spans_[i];
        if (i == *current_ || other.begin == other.end) continue;
        if (begin < other.end && other.begin < end) {
          return refuse("zip refused: entries " + quoted(other.name) + " and " + quoted(span.name) +
                        " overlap");
        }
      }
      span.begin = begin;
      span.end = end;
    }
    std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t refuse(const std::string& why) {
    if (!refusal_) refusal_ = why;
    zip_error_set(&error_, ZIP_ER_INCONS, 0);
    return -1;
  }

  std::string_view bytes_;
  zip_uint64_t position_ = 0;
  zip_error_t error_;
  bool opening_ = true;
  size_t directoryRead_ = 0;
  std::vector<Span> spans_;        // one per member read, in reading order
  std::optional<size_t> current_;  // the member being read, if any
  size_t totalLeft_ = kZipTotalReadLimit;
  std::optional<std::string> refusal_;  // set once; every later read fails
  ZipPtr zip_;
};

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

// An ASN.1 element header read by OpenSSL's own reader (the one its decoders use), over
// [at, end): the content length, whether the element is constructed or has an indefinite
// length, and where its content starts.
struct Element {
  const unsigned char* content = nullptr;
  long length = 0;
  int tag = 0;
  int tagClass = 0;
  bool constructed = false;
  bool indefinite = false;
};

std::optional<Element> elementAt(const unsigned char* at, const unsigned char* end) {
  if (at >= end) return std::nullopt;
  Element e;
  const unsigned char* p = at;
  const int ret = ASN1_get_object(&p, &e.length, &e.tag, &e.tagClass, end - at);
  if ((ret & 0x80) != 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  e.content = p;
  e.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
  e.indefinite = (ret & 0x01) != 0;
  return e;
}

// Where the element at `at` ends. An indefinite length (BER, which the PKCS#7 decoder takes)
// ends at the end-of-contents mark that closes it, found by walking every element inside,
// iteratively: a deep nesting costs no stack.
std::optional<const unsigned char*> elementEnd(const unsigned char* at, const unsigned char* end) {
  size_t open = 0;  // indefinite elements entered and not yet closed
  do {
    auto e = elementAt(at, end);
    if (!e) return std::nullopt;
    if (e->indefinite) {
      ++open;
      at = e->content;
    } else if (e->tag == V_ASN1_EOC && e->tagClass == V_ASN1_UNIVERSAL && e->length == 0 &&
               !e->constructed) {
      if (open == 0) return std::nullopt;
      --open;
      at = e->content;
    } else {
      at = e->content + e->length;
    }
  } while (open > 0);
  return at;
}

// The children of the element `e`, from its content on, until its end (or its end-of-contents
// mark when indefinite): visit(child start) for each until it returns false.
template <typename Visit>
bool forEachChild(const Element& e, const unsigned char* end, Visit visit) {
  const unsigned char* at = e.content;
  const unsigned char* stop = e.indefinite ? end : e.content + e.length;
  while (at < stop) {
    auto child = elementAt(at, stop);
    if (!child) return false;
    if (e.indefinite && child->tag == V_ASN1_EOC && child->tagClass == V_ASN1_UNIVERSAL &&
        !child->constructed && child->length == 0) {
      return true;
    }
    if (!visit(at)) return true;
    auto next = elementEnd(at, stop);
    if (!next) return false;
    at = *next;
  }
  return true;
}

// The certificates and CRLs a PKCS#7 structure declares, counted from its encoding alone and
// up to `limit` + 1: the children of the [0] and [1] fields directly inside the content (signed
// data and signed-and-enveloped data keep their certificates and CRLs there). The decoder
// decodes every one it holds (a certificate at about 170 microseconds, a CRL at 13 and some
// hundred bytes of memory), so a structure of more than the budget is refused before it is
// decoded. A structure this walk cannot read counts what it read: the decoder, reading the same
// headers, fails on it too.
size_t declaredCertificates(std::string_view der, size_t limit) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = begin + der.size();
  auto info = elementAt(begin, end);  // ContentInfo
  if (!info || !info->constructed) return 0;
  auto next = elementEnd(info->content, end);  // past the content type
  if (!next) return 0;
  auto wrapper = elementAt(*next, end);  // [0] EXPLICIT content
  if (!wrapper || !wrapper->constructed) return 0;
  auto content = elementAt(wrapper->content, end);
  if (!content || !content->constructed) return 0;
  size_t count = 0;
  forEachChild(*content, end, [&](const unsigned char* at) {
    auto field = elementAt(at, end);
    if (field && field->tagClass == V_ASN1_CONTEXT_SPECIFIC && field->tag <= 1 &&
        field->constructed) {
      forEachChild(*field, end, [&](const unsigned char*) { return ++count <= limit; });
    }
    return count <= limit;
  });
  return count;
}

// One whole member as a PKCS#7 structure of a kind that carries certificates (signed data or
// signed and enveloped data), no trailing bytes. Its certificates and CRLs are taken from
// `budget` before it is decoded; more than the budget holds fail the member (not just this
// parse).
Result<PKCS7Ptr> parsePKCS7(std::string_view der, ParseBudget& budget, bool& refused) {
  refused = false;
  if (der.empty()) return Error("pkcs7: input data is empty");
  const size_t declared = declaredCertificates(der, budget.certificates);
  if (declared > budget.certificates) {
    refused = true;
    return Error("pkcs7: more than " + std::to_string(ParseBudget{}.certificates) +
                 " certificates and CRLs");
  }
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  PKCS7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p7) return opensslError("pkcs7: ", "malformed data");
  budget.certificates -= declared;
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

// The member's failure when it spent the parse budget.
Error budgetSpent(const Member& member, Error cause) {
  std::string message =
      "failed to read certificates of " + quoted(member.name) + ": " + cause.message();
  return Error(std::move(message), std::move(cause));
}

Result<MemberOutcome> examineMember(const Member& member, const std::string& data,
                                    const std::string& pickupPassword, ParseBudget& budget) {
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
      return Error("failed to marshal private key from pkcs12 file " + quoted(member.name) + ": " +
                       cause.message(),
                   cause);
    }
    // The decoder puts the certificate of the key first.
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

  bool refused = false;
  auto p7 = parsePKCS7(data, budget, refused);
  if (refused) return budgetSpent(member, std::move(p7).error());
  if (p7) {
    const std::vector<X509*> certs = certificatesOf(p7->get());
    if (!certs.empty()) {
      auto cert = pemOf(endEntity(certs));
      if (!cert) return std::move(cert).error();
      outcome.found = CertificatePEM{std::move(cert).value(), ""};
    }
    return outcome;
  }

  auto scanned = scanDERCertificates(data, budget);
  if (!scanned) return budgetSpent(member, std::move(scanned).error());
  if (!scanned->empty()) {
    std::vector<X509*> certs;
    for (const auto& c : *scanned) certs.push_back(c.get());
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
  auto archive = Archive::Open(zip);
  if (!archive) return std::move(archive).error();
  for (const Member& member : listFiles((*archive)->get())) {
    const std::string lower = lowered(member.name);
    std::string kind;
    if (endsWith(lower, ".p12") || endsWith(lower, ".pfx")) {
      kind = ".p12";
    } else if (endsWith(lower, ".p7b") || endsWith(lower, ".p7c")) {
      kind = ".p7b";
    } else {
      continue;
    }
    auto data = (*archive)->read(member);
    if (!data) return std::move(data).error();
    return PKCSFile{std::move(data).value(), std::move(kind)};
  }
  return Error("no PKCS#12 or PKCS#7 file found in zip");
}

Result<CertificatePEM> ExtractFirstCertificatePEMFromZip(std::string_view zip,
                                                         const std::string& pickupPassword) {
  if (zip.empty()) return Error("zip is empty");
  auto archive = Archive::Open(zip);
  if (!archive) return std::move(archive).error();

  std::optional<Error> lastX509;
  std::optional<Error> lastPKCS7;
  ParseBudget budget;
  // Members are examined one at a time; only the current one is held in memory.
  for (const Member& member : listFiles((*archive)->get())) {
    auto data = (*archive)->read(member);
    if (!data) {
      // An unreadable member is skipped, a later one may serve; a refused archive is not read on.
      if ((*archive)->refusal()) return std::move(data).error();
      continue;
    }
    auto outcome = examineMember(member, *data, pickupPassword, budget);
    OPENSSL_cleanse(data->data(), data->size());
    if (!outcome) return std::move(outcome).error();
    if (outcome->found) return std::move(*outcome->found);
    if (outcome->x509Error) lastX509 = std::move(outcome->x509Error);
    if (outcome->pkcs7Error) lastPKCS7 = std::move(outcome->pkcs7Error);
  }
  if (lastPKCS7) {
    return Error(
        "no certificate found in zip (last pkcs7 parse error: " + lastPKCS7->message() + ")",
        *lastPKCS7);
  }
  if (lastX509) {
    return Error("no certificate found in zip (last x509 parse error: " + lastX509->message() + ")",
                 *lastX509);
  }
  return Error("no certificate found in zip");
}

}  // namespace zavrin::extract
