// The CA API base URL of an environment name, the check of the name, and the check of the
// ZAVRIN_BASE_URL override.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "client/client.h"
#include "config/config.h"

namespace zavrin::client {

namespace {

constexpr const char* kOverride = "ZAVRIN_BASE_URL";

std::optional<std::string> overrideURL() {
  auto v = config::EnvironmentValue(*config::FindEnvironmentSetting(kOverride));
  if (!v || !*v) return std::nullopt;
  return **v;
}

struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

// A part of the parsed URL, empty when it has none.
std::string part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, 0) != CURLUE_OK) return "";
  std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

// Whether the host, as libcurl normalises it ("127.1" reads as 127.0.0.1, IPv6 in brackets),
// names this machine: localhost, 127.0.0.0/8 or ::1. libcurl resolves "localhost" to the
// loopback addresses itself, without asking DNS.
bool isLoopback(std::string host) {
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Why `url` may not stand in for the CA's API, or nullopt when it may: https to any host, plain
// http only where the traffic never leaves the machine, since passwords, tokens and API keys
// travel in every request.
std::optional<Error> refusal(const std::string& url) {
  const std::string quoted = "\"" + url + "\"";
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u) return Error(std::string(kOverride) + ": out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error(std::string(kOverride) + " " + quoted + " is not a URL (" + curl_url_strerror(rc) +
                 "); use https");
  }
  const std::string scheme = part(u.get(), CURLUPART_SCHEME);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    if (isLoopback(part(u.get(), CURLUPART_HOST))) return std::nullopt;
    return Error(std::string(kOverride) + " " + quoted +
                 ": plain http is accepted only for a loopback host (localhost, 127.0.0.0/8, ::1); "
                 "use https");
  }
  return Error(std::string(kOverride) + " " + quoted + " has the unknown scheme \"" + scheme +
               "\"; use https");
}

}  // namespace

Result<void> CheckBaseURL() {
  if (auto url = overrideURL()) {
    if (auto e = refusal(*url)) return *e;
  }
  return Ok{};
}

std::string BaseURL(std::string_view environment) {
  if (auto url = overrideURL()) {
    // A refused override gives no URL at all, so that no request can go out over it.
    if (refusal(*url)) return "";
    // Paths are appended as they stand, so a trailing slash would double up.
    while (!url->empty() && url->back() == '/') url->pop_back();
    return *url;
  }
  if (environment == "devel") return "https://api.devel.zavrin.example";
  if (environment == "staging") return "https://api.staging.zavrin.example";
  return "https://api.zavrin.example";
}

}  // namespace zavrin::client
