/*
 * Assembles the version text from what libcurl and OpenSSL report about themselves, falling back
 * to "unknown" for a missing libcurl version and omitting the brackets without a TLS name.
 */
#include "cmd/versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace zavrin::cmd {

std::string LibraryVersions() {
  std::string out;
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  out += std::string("libcurl ") + (curl && curl->version ? curl->version : "unknown");
  if (curl && curl->ssl_version) out += std::string(" (") + curl->ssl_version + ")";
  out += "\n";
  out += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  return out;
}

}  // namespace zavrin::cmd
