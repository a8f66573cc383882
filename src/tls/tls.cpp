#include "tls/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

#include "config/config.h"

namespace zavrin::tls {

namespace {

// A text setting of the environment, read through the configuration's one seam; empty when
// unset.
std::string env(const char* name) {
  const config::EnvironmentSetting* setting = config::FindEnvironmentSetting(name);
  if (setting == nullptr) return "";
  auto v = config::EnvironmentValue(*setting);
  return v && *v ? **v : std::string();
}

// The reason of the earliest queued OpenSSL error, and the queue emptied.
std::string takeOpenSSLError() {
  unsigned long code = ERR_peek_error();
  std::string why = "unknown error";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (ERR_SYSTEM_ERROR(code)) {
      why = std::strerror(ERR_GET_REASON(code));  // an errno value
    } else {
      why = reason != nullptr ? reason : "error " + std::to_string(code);
    }
  }
  ERR_clear_error();
  return why;
}

// Why `path` cannot serve as a trust file or directory, or nothing when it can be opened.
std::optional<std::string> unusable(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "it does not exist";
    return std::string("it cannot be read: ") + std::strerror(errno);
  }
  if (directory && !S_ISDIR(st.st_mode)) return "it is not a directory";
  if (!directory && !S_ISREG(st.st_mode)) return "it is not a regular file";
  return std::nullopt;
}

// Whether `name` is how `openssl rehash` files a certificate: eight hex digits, ".", a number.
bool isHashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : i == 8 ? true
                             : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Checks a trust directory now: OpenSSL reads one only when a chain is checked, and a directory
// that holds nothing it can find would fail every connection with a bare "unable to get local
// issuer certificate".
Result<void> checkDirectory(const std::string& dir) {
  const std::string prefix = "cannot use trusted certificate directory " + dir + " (SSL_CERT_DIR): ";
  if (auto why = unusable(dir, true)) return Error(prefix + *why);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error(prefix + "it cannot be read: " + std::strerror(errno));
  bool anyFile = false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (isHashedName(name)) return Ok{};
    anyFile = true;
  }
  if (!anyFile) return Error(prefix + "it holds no certificate");
  return Error(prefix + "it holds no certificate filed by subject hash (run: openssl rehash " +
               dir + ")");
}

Result<X509Store> buildStore(const TrustStore& trust) {
  X509Store store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("cannot create a certificate store");
  if (trust.IsSystemDefault()) {
    // OpenSSL's compiled-in defaults, not its SSL_CERT_* variables: SystemTrustStore has
    // already read those (an empty value there means unset, which OpenSSL does not know).
    // The system file may be missing where the roots live in the directory alone.
    if (X509_STORE_load_file(store.get(), X509_get_default_cert_file()) != 1) ERR_clear_error();
    if (X509_STORE_load_path(store.get(), X509_get_default_cert_dir()) != 1) ERR_clear_error();
  }
  if (!trust.caFile.empty()) {
    const std::string& file = trust.caFile;
    const std::string prefix = "cannot load trusted certificates from " + file + " (SSL_CERT_FILE): ";
    if (auto why = unusable(file, false)) return Error(prefix + *why);
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      ERR_clear_error();
      // Either it cannot be opened or it holds no PEM certificate; tell which.
      if (FILE* f = std::fopen(file.c_str(), "r")) {
        std::fclose(f);
        return Error(prefix + "it holds no PEM certificate");
      }
      return Error(prefix + "it cannot be read: " + std::strerror(errno));
    }
  }
  if (!trust.caDir.empty()) {
    // Like OpenSSL, several directories may be named, separated by ":".
    size_t from = 0;
    for (;;) {
      const size_t colon = trust.caDir.find(':', from);
      const std::string dir = trust.caDir.substr(from, colon - from);
      if (!dir.empty()) {
        if (auto checked = checkDirectory(dir); !checked) return std::move(checked).error();
      }
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    // A directory look-up reads nothing now: each chain check loads the files it needs.
    if (X509_STORE_load_path(store.get(), trust.caDir.c_str()) != 1) {
      return Error("cannot use trusted certificate directory " + trust.caDir +
                   " (SSL_CERT_DIR): " + takeOpenSSLError());
    }
  }
  // What libcurl sets on the store it builds itself: trusted certificates win over copies the
  // peer sends, and a trusted intermediate can anchor a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

TrustStore SystemTrustStore() {
  // The same variables OpenSSL and most TLS clients honour; an empty value counts as unset.
  TrustStore store;
  store.caFile = env("SSL_CERT_FILE");
  store.caDir = env("SSL_CERT_DIR");
  return store;
}

Result<X509Store> LoadStore(const TrustStore& trust) {
  // A cache of immutable stores, not state: a process trusts few distinct stores (usually one),
  // and parsing a system bundle of a few hundred roots costs tens of milliseconds each time.
  // Never destroyed: a store freed by a static destructor could outlive OpenSSL's own clean-up.
  static std::mutex mu;
  static auto* built = new std::map<std::pair<std::string, std::string>, X509Store>();
  std::lock_guard<std::mutex> g(mu);
  auto key = std::make_pair(trust.caFile, trust.caDir);
  if (auto it = built->find(key); it != built->end()) return it->second;
  Result<X509Store> store = buildStore(trust);
  if (store.ok()) built->emplace(std::move(key), *store);
  return store;
}

}  // namespace zavrin::tls
