/*
 * Decides whether a server's certificate chain may be relied on for a given host.
 * VerifyServerChain copies the raw certificates out of the stream and hands them to VerifyChain,
 * which parses them, builds a path to the trust store and only then compares the host with the
 * first certificate. The first step that fails ends the check with its own error text, and success
 * needs both the path and the name.
 */
#include "imap/verify.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "tls/openssl.h"
#include "tls/tls.h"

namespace zavrin::imap {

namespace {

struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

struct EtpanChainFree {
  void operator()(carray* c) const { mailstream_certificate_chain_free(c); }
};

// d2i_X509 advances the pointer it is given, hence the local `p`. Bytes that don't parse give a
// null pointer and leave entries in OpenSSL's error queue, which the caller clears.
tls::X509Ptr fromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return tls::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

bool IsIPAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<void> VerifyChain(const std::vector<std::string>& chain, const std::string& host) {
  if (chain.empty()) return Error("the server sent no certificate");
  Result<tls::X509Store> store = tls::LoadStore(tls::SystemTrustStore());
  if (!store) return std::move(store).error();

  tls::X509Ptr leaf = fromDER(chain.front());
  ChainPtr intermediates(sk_X509_new_null());
  if (!leaf || !intermediates) {
    ERR_clear_error();
    return Error("the server's certificate cannot be read");
  }
  // With three certificates, 1 and 2 land here. They only help to build the path and are not
  // trusted for being sent.
  for (size_t i = 1; i < chain.size(); ++i) {
    tls::X509Ptr cert = fromDER(chain[i]);
    if (!cert) {
      ERR_clear_error();
      return Error("the server's certificate chain cannot be read");
    }
    // The stack owns the certificate only after a successful push, so release must wait for it.
    if (sk_X509_push(intermediates.get(), cert.get()) > 0) cert.release();
  }

  // The context borrows the store, leaf and intermediates; declared last, it is destroyed before
  // them.
  tls::X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context ||
      X509_STORE_CTX_init(context.get(), store->get(), leaf.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return Error("cannot set up certificate verification");
  }
  // Without a purpose, a certificate issued for client authentication alone could pass.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(context.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    return Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(code));
  }
  const int matched = IsIPAddress(host)
                          ? X509_check_ip_asc(leaf.get(), host.c_str(), 0)
                          // A name in the common name alone does not count (as for HTTPS).
                          : X509_check_host(leaf.get(), host.data(), host.size(),
                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  ERR_clear_error();
  // The check functions return 0 for a mismatch and negative values for errors, so only 1 is a
  // match.
  if (matched != 1) return Error("the certificate is not valid for " + host);
  return Ok{};
}

Result<void> VerifyServerChain(mailstream* stream, const std::string& host) {
  std::unique_ptr<carray, EtpanChainFree> raw(mailstream_get_certificate_chain(stream));
  std::vector<std::string> chain;
  if (raw) {
    for (unsigned i = 0; i < carray_count(raw.get()); ++i) {
      const auto* der = static_cast<const MMAPString*>(carray_get(raw.get(), i));
      // The length is passed explicitly because DER may contain zero bytes.
      chain.emplace_back(der->str, der->len);
    }
  }
  return VerifyChain(chain, host);
}

}  // namespace zavrin::imap
