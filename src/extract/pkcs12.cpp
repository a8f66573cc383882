// Opening PKCS#12 archives: every safe and bag walked by hand, so that the key count can be
// checked (PKCS12_parse keeps the first key and ignores any further one) and every iteration
// count weighed before the derivation that would spend it.
#include "extract/pkcs12.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/handle.h"
#include "extract/der_scan.h"

namespace zavrin::extract {

Error opensslError(const std::string& prefix, const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error(prefix + (reason != nullptr ? reason : fallback));
}

namespace {

using PKCS12Ptr = std::unique_ptr<PKCS12, FreeWith<PKCS12_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;

struct AuthSafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using AuthSafesPtr = std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree>;
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// PKCS#12 algorithms of older files (RC2, 3DES with SHA-1) sit in OpenSSL's legacy provider.
// Loaded once per process beside the default provider, which loading any provider explicitly
// would otherwise switch off; both are unloaded when the process ends.
class LegacyProvider {
 public:
  LegacyProvider()
      : default_(OSSL_PROVIDER_load(nullptr, "default")),
        legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {
    ERR_clear_error();  // a missing legacy module leaves the modern algorithms working
  }
  ~LegacyProvider() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  LegacyProvider(const LegacyProvider&) = delete;
  LegacyProvider& operator=(const LegacyProvider&) = delete;

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

void loadLegacyProvider() { static const LegacyProvider loaded; }

using PBEParamPtr = std::unique_ptr<PBEPARAM, FreeWith<PBEPARAM_free>>;
using PBE2ParamPtr = std::unique_ptr<PBE2PARAM, FreeWith<PBE2PARAM_free>>;
using PBKDF2ParamPtr = std::unique_ptr<PBKDF2PARAM, FreeWith<PBKDF2PARAM_free>>;

// The iterations every password derivation of one archive may spend. Each derivation (the MAC
// key, each encrypted safe, each shrouded key) repeats a hash `count` times before anything
// can be checked, so a count is refused before it is run. Measured here, one iteration costs at
// most about 1.1 microseconds (PBKDF2 with HMAC-SHA-1 stretched to an AES-256 key: two blocks),
// the MAC's 0.6 (SHA-512). Files in use ask for 2,048 (OpenSSL), 2,000 to 10,000 (Windows,
// Java) and up to some hundreds of thousands (current password-storage advice for PBKDF2); the
// CA's archive has three derivations.
class IterationBudget {
 public:
  // One derivation's count; a file written for a slow machine of the future is refused here
  // rather than hashed for minutes.
  static constexpr int64_t kCeiling = 1'000'000;
  // All derivations of one archive together: three at the largest counts in use pass; the
  // worst file allowed (the MAC at the ceiling, the key with the rest) takes 1.6 s of CPU.
  static constexpr int64_t kTotal = 2'000'000;

  // Takes `count` for `what` ("MAC", "key derivation") from the budget, or says why not.
  std::optional<Error> take(const ASN1_INTEGER* count, const char* what) {
    int64_t n = 1;  // an absent count is one iteration
    if (count != nullptr && ASN1_INTEGER_get_int64(&n, count) != 1) {
      ERR_clear_error();
      return Error(std::string("pkcs12: unreadable ") + what + " iteration count");
    }
    if (n < 1) return Error(std::string("pkcs12: ") + what + " iteration count below one");
    if (n > kCeiling) {
      return Error(std::string("pkcs12: ") + what + " iteration count " + std::to_string(n) +
                   " is above the ceiling of " + std::to_string(kCeiling));
    }
    if (n > left_) {
      return Error("pkcs12: the password derivations of this file take more than " +
                   std::to_string(kTotal) + " iterations in total");
    }
    left_ -= n;
    return std::nullopt;
  }

  // Takes the count of the password-based encryption `alg` names: PBES2 with PBKDF2, or one of
  // the older schemes whose parameters are a salt and a count. Anything else (scrypt, unknown
  // parameters) is refused: its cost cannot be told before it is run.
  std::optional<Error> takeEncryption(const X509_ALGOR* alg) {
    const ASN1_OBJECT* oid = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    if (alg != nullptr) X509_ALGOR_get0(&oid, &type, &value, alg);
    if (alg == nullptr || type != V_ASN1_SEQUENCE || alg->parameter == nullptr) {
      return Error("pkcs12: unreadable encryption parameters");
    }
    const ASN1_TYPE* any = alg->parameter;
    if (OBJ_obj2nid(oid) == NID_pbes2) {
      PBE2ParamPtr pbe2(
          static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), any)));
      if (!pbe2 || pbe2->keyfunc == nullptr) {
        ERR_clear_error();
        return Error("pkcs12: unreadable encryption parameters");
      }
      if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
        return Error("pkcs12: key derivation other than PBKDF2 refused");
      }
      PBKDF2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
      if (!kdf) {
        ERR_clear_error();
        return Error("pkcs12: unreadable key derivation parameters");
      }
      return take(kdf->iter, "key derivation");
    }
    PBEParamPtr pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), any)));
    if (!pbe) {
      ERR_clear_error();
      return Error("pkcs12: unreadable encryption parameters");
    }
    return take(pbe->iter, "key derivation");
  }

 private:
  int64_t left_ = kTotal;
};

// The encryption of a shrouded key bag.
const X509_ALGOR* keyBagEncryption(const PKCS12_SAFEBAG* bag) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
  return alg;
}

// Verifies the MAC with `password`, or with no password when `password` is empty and the file
// was written so (some tools write an empty password as none): whichever the MAC accepts is the
// one the safes were encrypted with, and `pass` is set to it. Each try is one derivation.
std::optional<Error> verifyMAC(PKCS12* p12, const std::string& password, IterationBudget& budget,
                               const char*& pass) {
  const ASN1_INTEGER* count = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12);
  if (auto refused = budget.take(count, "MAC")) return refused;
  if (PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) == 1) {
    return std::nullopt;
  }
  ERR_clear_error();
  if (password.empty()) {
    if (auto refused = budget.take(count, "MAC")) return refused;
    if (PKCS12_verify_mac(p12, nullptr, 0) == 1) {
      pass = nullptr;
      return std::nullopt;
    }
    ERR_clear_error();
  }
  return Error("pkcs12: decryption password incorrect");
}

// Puts the certificate whose public key is `key`'s first, the others after it in bag order:
// the first bag is often the CA's. Fails when none matches, for the pair would be useless.
std::optional<Error> matchingCertificateFirst(PKCS12Contents& out) {
  for (auto it = out.certificates.begin(); it != out.certificates.end(); ++it) {
    if (X509_check_private_key(it->get(), out.key.get()) == 1) {
      std::rotate(out.certificates.begin(), it, it + 1);
      return std::nullopt;
    }
    ERR_clear_error();
  }
  return Error("pkcs12: no certificate matches the private key");
}

}  // namespace

Result<PKCS12Contents> decodePKCS12(std::string_view der, const std::string& password) {
  loadLegacyProvider();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p12) return opensslError("pkcs12: ", "malformed data");

  // Every count that is known before any derivation is checked before the first one runs: the
  // MAC's, each encrypted safe's and each shrouded key's in a plain safe. Keys inside encrypted
  // safes are checked once their safe is open, before their own derivation.
  IterationBudget budget;
  AuthSafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return opensslError("pkcs12: ", "malformed data");
  {
    IterationBudget preview;
    if (PKCS12_mac_present(p12.get())) {
      const ASN1_INTEGER* count = nullptr;
      PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12.get());
      if (auto refused = preview.take(count, "MAC")) return std::move(*refused);
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes.get(), i);
      if (PKCS7_type_is_encrypted(safe)) {
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) {
          return Error("pkcs12: malformed data");
        }
        if (auto refused = preview.takeEncryption(safe->d.encrypted->enc_data->algorithm)) {
          return std::move(*refused);
        }
      } else if (PKCS7_type_is_data(safe)) {
        BagsPtr bags(PKCS12_unpack_p7data(safe));
        if (!bags) return opensslError("pkcs12: ", "cannot open a safe");
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
          PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
          if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
          if (auto refused = preview.takeEncryption(keyBagEncryption(bag))) {
            return std::move(*refused);
          }
        }
      }
    }
  }

  const char* pass = password.c_str();
  const int passLength = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
    if (auto refused = verifyMAC(p12.get(), password, budget, pass)) return std::move(*refused);
  }

  // At most this many certificate bags are decoded: see ParseBudget, whose count this is.
  constexpr size_t kMaxCertificates = ParseBudget{}.certificates;
  PKCS12Contents out;
  int keys = 0;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    if (PKCS7_type_is_data(safe)) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (PKCS7_type_is_encrypted(safe)) {
      if (auto refused = budget.takeEncryption(safe->d.encrypted->enc_data->algorithm)) {
        return std::move(*refused);
      }
      bags.reset(PKCS12_unpack_p7encdata(safe, pass, passLength));
    } else {
      continue;
    }
    if (!bags) return opensslError("pkcs12: ", "cannot open a safe");
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
          // A second key fails the file whatever it holds: it is not decrypted.
          if (++keys > 1) return Error("pkcs12: expected exactly one key bag");
          P8Ptr decrypted;
          const PKCS8_PRIV_KEY_INFO* info = nullptr;
          if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
            info = PKCS12_SAFEBAG_get0_p8inf(bag);
          } else {
            if (auto refused = budget.takeEncryption(keyBagEncryption(bag))) {
              return std::move(*refused);
            }
            decrypted.reset(PKCS12_decrypt_skey(bag, pass, passLength));
            info = decrypted.get();
          }
          if (info == nullptr) return opensslError("pkcs12: ", "cannot decrypt the key");
          out.key.reset(EVP_PKCS82PKEY(info));
          if (!out.key) return opensslError("pkcs12: ", "unreadable private key");
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
          if (out.certificates.size() == kMaxCertificates) {
            return Error("pkcs12: more than " + std::to_string(kMaxCertificates) + " certificates");
          }
          tls::X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
          if (!cert) return opensslError("pkcs12: ", "unreadable certificate");
          out.certificates.push_back(std::move(cert));
          break;
        }
        default:
          break;
      }
    }
  }
  if (keys == 0) return Error("pkcs12: private key missing");
  if (out.certificates.empty()) return Error("pkcs12: certificate missing");
  if (auto mismatch = matchingCertificateFirst(out)) return std::move(*mismatch);
  return out;
}

Result<std::string> privateKeyPEM(EVP_PKEY* key) {
  P8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return opensslError("", "key type cannot be written as PKCS#8");
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), info.get()) != 1) {
    return opensslError("", "cannot encode the key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return pem;
}

}  // namespace zavrin::extract
