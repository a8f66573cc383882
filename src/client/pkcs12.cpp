// Opening PKCS#12 archives: every safe and bag walked by hand, so that the key count can be
// checked (PKCS12_parse keeps the first key and ignores any further one).
#include "client/pkcs12.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <memory>

#include "base/handle.h"

namespace zavrin::client {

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

}  // namespace

Result<PKCS12Contents> decodePKCS12(std::string_view der, const std::string& password) {
  loadLegacyProvider();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p12) return opensslError("pkcs12: ", "malformed data");

  // An empty password is written by some tools as no password at all and by others as the
  // empty text: whichever the MAC accepts is the one the safes were encrypted with.
  const char* pass = password.c_str();
  int passLength = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get())) {
    if (PKCS12_verify_mac(p12.get(), pass, passLength) != 1) {
      if (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
        pass = nullptr;
      } else {
        ERR_clear_error();
        return Error("pkcs12: decryption password incorrect");
      }
    }
  }

  PKCS12Contents out;
  int keys = 0;
  AuthSafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return opensslError("pkcs12: ", "malformed data");
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    if (PKCS7_type_is_data(safe)) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (PKCS7_type_is_encrypted(safe)) {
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
          P8Ptr decrypted;
          const PKCS8_PRIV_KEY_INFO* info = nullptr;
          if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
            info = PKCS12_SAFEBAG_get0_p8inf(bag);
          } else {
            decrypted.reset(PKCS12_decrypt_skey(bag, pass, passLength));
            info = decrypted.get();
          }
          if (info == nullptr) return opensslError("pkcs12: ", "cannot decrypt the key");
          tls::EvpPkeyPtr key(EVP_PKCS82PKEY(info));
          if (!key) return opensslError("pkcs12: ", "unreadable private key");
          if (++keys == 1) out.key = std::move(key);
          break;
        }
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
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
  if (keys > 1) return Error("pkcs12: expected exactly one key bag");
  if (out.certificates.empty()) return Error("pkcs12: certificate missing");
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

}  // namespace zavrin::client
