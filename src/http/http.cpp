#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "base/handle.h"
#include "base/strings.h"
#include "config/config.h"
#include "http/loop.h"
#include "http/transfer.h"
#include "log/log.h"

namespace zavrin::http {

namespace {

std::string describeForm(const std::vector<FormPart>& form) {
  std::string out;
  for (const auto& p : form) {
    out += "[part name=" + p.name;
    if (!p.filename.empty()) out += " filename=" + p.filename;
    if (!p.contentType.empty()) out += " type=" + p.contentType;
    out += "]\n" + p.value + "\n";
  }
  return out;
}

using Share = std::unique_ptr<CURLSH, FreeWith<curl_share_cleanup>>;
using Url = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;

// Peers are verified against our own OpenSSL store (see transfer.cpp), which needs libcurl's
// OpenSSL flavour: others ignore CURLOPT_SSL_CTX_FUNCTION.
bool curlReady() {
  static const bool ok = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr &&
           std::string_view(v->ssl_version).substr(0, 8) == "OpenSSL/";
  }();
  return ok;
}

bool isCredentialHeader(std::string_view name) {
  for (std::string_view h : {"Authorization", "RequestVerificationToken", "X-API-Key", "Cookie"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// The user part of a URL ("https://user:password@host/") is a credential.
void registerURLUser(const std::string& url) {
  if (url.find('@') == std::string::npos) return;
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      char* text = nullptr;
      if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text != nullptr) {
        log::RegisterSecret(text);
        curl_free(text);
      }
    }
  }
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A wait read from the environment through the one rule for numeric settings; `fallback` when
// the variable is unset or empty.
Result<std::chrono::seconds> secondsFromEnvironment(const char* name, std::chrono::seconds fallback) {
  auto n = config::EnvironmentNumber(name);
  if (!n) return std::move(n).error();
  return *n ? std::chrono::seconds(**n) : fallback;
}

class CurlSession final : public Session {
 public:
  CurlSession(Share share, std::unique_ptr<TransferLoop> loop, tls::TrustStore trust)
      : share_(std::move(share)), loop_(std::move(loop)), trust_(std::move(trust)) {}

  ~CurlSession() override = default;

  bool Init() {
    // Several threads may run transfers on one session: libcurl serialises its access to the
    // shared data (the cookie store, the DNS cache, the TLS sessions) through these callbacks.
    // TLS sessions are kept so that the next connection to the same server resumes one (an
    // abbreviated handshake, without the certificate chain to verify again); they live in
    // this process's memory only and end with the session. Every request still has a
    // connection of its own.
    if (curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlSession::lock) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlSession::unlock) !=
            CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
            CURLSHE_OK) {
      return false;
    }
    return true;
  }

  void SetHeader(const std::string& name, const std::string& value) override {
    if (isCredentialHeader(name)) log::RegisterSecret(value);
    std::lock_guard<std::mutex> g(mu_);
    for (auto& h : headers_) {
      if (EqualFold(h.name, name)) {
        h.value = value;
        return;
      }
    }
    headers_.push_back(Header{name, value});
  }

  void SetTrace(bool on) override { trace_ = on; }
  void SetRetryCount(int count) override { retry_ = std::max(count, 0); }
  void SetTimeout(std::chrono::milliseconds limit) override { timeout_ = limit; }
  void SetBounds(const Bounds& bounds) override {
    std::lock_guard<std::mutex> g(mu_);
    bounds_ = bounds;
  }

  Result<Response> Do(const Request& request) override {
    // RFC 9110 section 5.5: a field value holds no CR, LF or NUL. libcurl sends header lines as
    // given, so such a value (a token taken from a page, say) would end its line early and
    // smuggle the rest in as headers of its own; the request is refused instead, not retried.
    for (const Header& h : headersFor(request)) {
      if (isCredentialHeader(h.name)) log::RegisterSecret(h.value);
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Error(request.method + " " + request.url + ": invalid header field value for \"" +
                     h.name + "\"");
      }
    }
    registerURLUser(request.url);
    const int retries = retry_;
    for (int attempt = 0;; ++attempt) {
      Result<Response> r = once(request);
      if (r.ok() || retries == 0 || r.error().Find<Refused>() != nullptr) return r;
      const int left = retries - attempt;
      if (left == 0) {
        log::Error("HTTP request failed after retries",
                   {{"method", request.method}, {"url", request.url},
                    {"attempts", attempt + 1}, {"error", r.error()}});
        return r;
      }
      auto wait = Backoff(attempt);
      log::Warn("HTTP request failed, retrying",
                {{"method", request.method}, {"url", request.url}, {"attempt", attempt + 1},
                 {"wait", wait}, {"error", r.error()}});
      std::this_thread::sleep_for(wait);
    }
  }

 private:
  // No exception may leave a libcurl callback. A mutex that cannot be locked (only a broken
  // invariant makes std::mutex::lock throw) leaves no safe way on: the process stops.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    try {
      static_cast<CurlSession*>(user)->locks_[index(data)].lock();
    } catch (...) {
      std::abort();
    }
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlSession*>(user)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  std::vector<Header> headersFor(const Request& request) {
    std::vector<Header> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all = headers_;
    }
    for (const auto& h : request.headers) {
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const Header& a) { return EqualFold(a.name, h.name); });
      if (it != all.end()) {
        it->value = h.value;
      } else {
        all.push_back(h);
      }
    }
    return all;
  }

  // One attempt: the request and the redirects it is answered with, each hop checked before it
  // is sent. The trace of every hop is written as one block.
  Result<Response> once(const Request& request) {
    HopSettings settings;
    settings.share = share_.get();
    settings.loop = loop_.get();
    settings.trust = &trust_;
    {
      std::lock_guard<std::mutex> g(mu_);
      settings.bounds = bounds_;
    }
    settings.timeout = timeout_.load();
    settings.trace = trace_;
    settings.secretFields = &request.tracedSecretFields;

    Hop hop;
    hop.method = request.method;
    hop.url = request.url;
    hop.headers = headersFor(request);
    hop.body = &request.body;
    hop.form = &request.form;
    if (settings.trace) {
      if (request.tracedBody) {
        hop.tracedBody = *request.tracedBody;
      } else if (!request.form.empty()) {
        hop.tracedBody = describeForm(request.form);
      } else {
        hop.tracedBody = request.body;
      }
    }
    const std::string origin = OriginOf(request.url);

    std::string trace;
    std::chrono::nanoseconds elapsed{0};
    auto finish = [&](Result<Response> r) {
      if (settings.trace) {
        trace += "<--- time taken: " + log::Value(elapsed).text() + "\n";
        log::WriteRaw(trace);
      }
      return r;
    };
    auto fail = [&](const std::string& why, bool refused) {
      Error e(request.method + " " + request.url + ": " + why);
      if (refused) return finish(std::move(e).WithDetail(Refused{}));
      return finish(std::move(e));
    };
    for (int redirects = 0;; ++redirects) {
      Result<HopResult> hopped = PerformHop(settings, hop, trace);
      if (!hopped) {
        return fail(hopped.error().message(), hopped.error().Find<Refused>() != nullptr);
      }
      elapsed += hopped->response.elapsed;
      hopped->response.elapsed = elapsed;
      if (!isRedirect(hopped->response.status) || hopped->location.empty()) {
        return finish(std::move(hopped->response));
      }
      if (redirects == kMaxRedirects) {
        return fail("stopped after " + std::to_string(kMaxRedirects) + " redirects", true);
      }
      // Only the origin of the request is followed: the next hop carries the session's
      // credentials and, for 307 and 308, the body (a password, a TOTP code).
      const std::string target = OriginOf(hopped->location);
      if (origin.empty() || target != origin) {
        return fail("redirect to " + (target.empty() ? std::string("an unparsable URL") : target) +
                    " refused: only the same scheme, host and port are followed",
                    true);
      }
      const long status = hopped->response.status;
      if (status == 301 || status == 302 || status == 303) {
        // RFC 9110 section 15.4: the next hop is a GET (HEAD stays HEAD) without the body.
        if (hop.method != "HEAD") hop.method = "GET";
        hop.body = nullptr;
        hop.form = nullptr;
        hop.tracedBody.clear();
        hop.headers.erase(std::remove_if(hop.headers.begin(), hop.headers.end(),
                                         [](const Header& h) {
                                           return EqualFold(h.name, "Content-Type");
                                         }),
                          hop.headers.end());
      }
      hop.url = hopped->location;
    }
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  Share share_;
  // Runs every transfer; declared after share_ so that it stops first.
  std::unique_ptr<TransferLoop> loop_;
  const tls::TrustStore trust_;

  std::mutex mu_;  // guards headers_ and bounds_
  std::vector<Header> headers_;
  std::atomic<bool> trace_{false};
  std::atomic<int> retry_{0};
  std::atomic<std::chrono::milliseconds> timeout_{std::chrono::milliseconds(0)};
  Bounds bounds_;  // guarded by mu_
};

}  // namespace

std::chrono::milliseconds Backoff(int k) {
  using std::chrono::milliseconds;
  // d = min(2 s, 100 ms * 2^k), then a uniform pick in [d/2, d], never below 100 ms.
  long long d = 2000;
  if (k >= 0 && k < 5) d = std::min<long long>(2000, 100LL << k);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<long long> pick(d / 2, d);
  return milliseconds(std::max<long long>(100, pick(rng)));
}

std::optional<std::string> Response::Find(const std::string& name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Session>> NewSession(const tls::TrustStore& trust) {
  if (!curlReady()) return Error("cannot initialise libcurl (its OpenSSL build is needed)");
  Share share(curl_share_init());
  if (!share) return Error("cannot create an HTTP session");
  Result<Bounds> bounds = BoundsFromEnvironment();
  if (!bounds) return std::move(bounds).error();
  Result<std::unique_ptr<TransferLoop>> loop = TransferLoop::Start();
  if (!loop) return std::move(loop).error();
  auto session = std::make_unique<CurlSession>(std::move(share), std::move(loop).value(), trust);
  if (!session->Init()) return Error("cannot create an HTTP session");
  session->SetBounds(*bounds);
  return std::unique_ptr<Session>(std::move(session));
}

Result<Bounds> BoundsFromEnvironment() {
  Bounds b;
  auto connect = secondsFromEnvironment("ZAVRIN_CONNECT_TIMEOUT",
                                        std::chrono::duration_cast<std::chrono::seconds>(b.connect));
  if (!connect) return std::move(connect).error();
  auto stall = secondsFromEnvironment("ZAVRIN_STALL_TIMEOUT", b.stallTime);
  if (!stall) return std::move(stall).error();
  b.connect = *connect;
  b.stallTime = *stall;
  return b;
}

bool IsJSONContentType(const std::string& contentType) {
  const std::string lower = AsciiLower(contentType);
  for (std::string_view type : {"application/", "text/"}) {
    for (auto pos = lower.find(type); pos != std::string::npos; pos = lower.find(type, pos + 1)) {
      if (lower.find("json", pos + type.size()) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace zavrin::http
