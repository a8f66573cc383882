// Owning handles for the OpenSSL objects that several modules and the tests create. Plain types;
// each handle is as thread-safe as the OpenSSL object it owns.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/handle.h"

namespace zavrin::tls {

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, FreeWith<X509_REQ_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<GENERAL_NAMES_free>>;

// A stack of extensions together with the extensions on it (what X509_REQ_get_extensions returns).
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
using ExtensionsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree>;

// Memory that OpenSSL allocated for the caller (OPENSSL_free is a macro, so no FreeWith).
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <typename T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

}  // namespace zavrin::tls
