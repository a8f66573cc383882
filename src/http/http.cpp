#include "http/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include "base/handle.h"
#include "http/trace.h"
#include "log/log.h"

namespace zavrin::http {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trimmed(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

using Easy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using Share = std::unique_ptr<CURLSH, FreeWith<curl_share_cleanup>>;
using Slist = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using Mime = std::unique_ptr<curl_mime, FreeWith<curl_mime_free>>;

void appendHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return;  // out of memory: the header is dropped, the list stays valid
  list.release();
  list.reset(next);
}

// libcurl turns "Name:" (white space alone after the colon included) into "remove this
// header"; "Name;" sends it with an empty value. RFC 9110 section 5.5: surrounding white space
// is not part of a field value, so a value of white space alone is sent as empty.
std::string headerLine(const Header& h) {
  if (h.value.find_first_not_of(" \t") == std::string::npos) return h.name + ";";
  return h.name + ": " + h.value;
}

// Peers are verified against our own OpenSSL store (onSslContext), which needs libcurl's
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

// What one transfer gathers; the callbacks below write into it.
struct Transfer {
  const tls::TrustStore* trust = nullptr;
  std::string trustError;  // why the trust store could not be loaded, if it could not
  Response response;
  std::string trace;
  bool tracing = false;
  bool requestBodyTraced = false;
  std::string tracedRequestBody;
  bool textBody = true;       // the current response's body is shown (see isTextType)
  size_t omittedBytes = 0;    // of a binary body not shown
  bool inSecretHeader = false;  // the last response header line belongs to a masked header
  const std::vector<std::string>* secretFields = nullptr;  // JSON members masked in bodies
  std::string bodyText;       // the current response's shown body, masked when it ends

  // Ends the body of the response being traced: its text (masked) or its size.
  void flushOmitted() {
    if (!bodyText.empty()) {
      static const std::vector<std::string> kNone;
      trace += MaskJSONFields(bodyText, secretFields != nullptr ? *secretFields : kNone);
      bodyText.clear();
    }
    if (omittedBytes == 0) return;
    if (!trace.empty() && trace.back() != '\n') trace += '\n';
    trace += "[" + std::to_string(omittedBytes) + " bytes of binary body not shown]\n";
    omittedBytes = 0;
  }
};

// Bodies of these types are shown in the trace; others (ZIP archives, PKCS#12 files, which may
// hold private keys) only by their size.
bool isTextType(std::string_view type) {
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty() || lower.rfind("text/", 0) == 0) return true;
  for (std::string_view word : {"json", "xml", "html", "x-www-form-urlencoded", "javascript"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new response (an interim 1xx or a redirect before the final one):
  // only the headers of the final response are kept.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;  // the blank line ending the block
  t->response.headers.push_back(
      Header{trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
  return size * n;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_HEADER_OUT:
      t->flushOmitted();
      t->trace += "---> request\n";
      t->trace += MaskHeaderBlock(text);
      // The body is shown from the request itself, once, so that traced_body can stand in
      // for it; libcurl's own DATA_OUT (multipart included) never reaches the trace.
      if (!t->requestBodyTraced) {
        t->requestBodyTraced = true;
        if (!t->tracedRequestBody.empty()) t->trace += t->tracedRequestBody + "\n";
      }
      break;
    case CURLINFO_HEADER_IN: {
      if (text.substr(0, 5) == "HTTP/") {
        t->flushOmitted();
        t->trace += "<--- response\n";
        t->textBody = true;
      }
      auto colon = text.find(':');
      if (colon != std::string_view::npos &&
          equalsIgnoreCase(trimmed(text.substr(0, colon)), "Content-Type")) {
        t->textBody = isTextType(trimmed(text.substr(colon + 1)));
      }
      t->trace += MaskHeaderBlock(text, t->inSecretHeader);
      break;
    }
    case CURLINFO_DATA_IN:
      if (t->textBody) {
        t->bodyText.append(text);
      } else {
        t->omittedBytes += text.size();
      }
      break;
    default:
      break;  // connection notes, TLS records and raw request bytes are left out
  }
  return 0;
}

// Each new TLS connection verifies against the process's shared store for the session's trust
// (loaded on first use), in place of libcurl reading and parsing CAINFO/CAPATH for every
// connection: with a system bundle of a few hundred roots that parse costs ~20 ms of CPU per
// request. Peer and host checks stay libcurl's own (CURLOPT_SSL_VERIFYPEER/VERIFYHOST).
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<tls::X509Store> store = tls::LoadStore(*t->trust);
  if (!store.ok()) {
    t->trustError = store.error().message();
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store->get());  // takes a reference
  return CURLE_OK;
}

std::string describeForm(const std::vector<FormPart>& form) {
  std::string out;
  for (const auto& p : form) {
    out += "[part name=" + p.name;
    if (!p.filename.empty()) out += " filename=" + p.filename;
    if (!p.content_type.empty()) out += " type=" + p.content_type;
    out += "]\n" + p.value + "\n";
  }
  return out;
}

class CurlSession final : public Session {
 public:
  CurlSession(Share share, tls::TrustStore trust)
      : share_(std::move(share)), trust_(std::move(trust)) {}

  ~CurlSession() override = default;

  bool Init() {
    // Several threads may run transfers on one session: libcurl serialises its access to the
    // shared data (the cookie store, the DNS cache) through these callbacks.
    if (curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlSession::lock) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlSession::unlock) !=
            CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK ||
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      return false;
    }
    return true;
  }

  void SetHeader(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& h : headers_) {
      if (equalsIgnoreCase(h.name, name)) {
        h.value = value;
        return;
      }
    }
    headers_.push_back(Header{name, value});
  }

  void SetTrace(bool on) override { trace_ = on; }
  void SetRetryCount(int count) override { retry_ = std::max(count, 0); }
  void SetTimeout(std::chrono::milliseconds limit) override { timeout_ = limit; }

  Result<Response> Do(const Request& request) override {
    // RFC 9110 section 5.5: a field value holds no CR, LF or NUL. libcurl sends header lines as
    // given, so such a value (a token taken from a page, say) would end its line early and
    // smuggle the rest in as headers of its own; the request is refused instead, not retried.
    for (const Header& h : headersFor(request)) {
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Error(request.method + " " + request.url + ": invalid header field value for \"" +
                     h.name + "\"");
      }
    }
    const int retries = retry_;
    for (int attempt = 0;; ++attempt) {
      Result<Response> r = once(request);
      if (r.ok() || retries == 0) return r;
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
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlSession*>(user)->locks_[index(data)].lock();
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
                             [&](const Header& a) { return equalsIgnoreCase(a.name, h.name); });
      if (it != all.end()) {
        it->value = h.value;
      } else {
        all.push_back(h);
      }
    }
    return all;
  }

  Result<Response> once(const Request& request) {
    Easy easy(curl_easy_init());
    if (!easy) return Error("cannot create an HTTP transfer");
    CURL* h = easy.get();
    Transfer t;
    t.trust = &trust_;
    t.tracing = trace_;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Header list: session headers, the request's on top, then our adjustments.
    std::vector<Header> headers = headersFor(request);
    const bool multipart = !request.form.empty();
    Slist list;
    std::string contentType;
    bool hasAccept = false;
    for (const auto& hd : headers) {
      if (equalsIgnoreCase(hd.name, "Content-Type")) {
        if (multipart) continue;  // libcurl writes it with the boundary
        contentType = hd.value;
      }
      if (equalsIgnoreCase(hd.name, "Accept")) hasAccept = true;
      appendHeader(list, headerLine(hd));
    }
    if (!hasAccept) {
      // Accept mirrors a JSON Content-Type; otherwise none at all (libcurl's "*/*" is removed).
      appendHeader(list, IsJSONContentType(contentType) ? "Accept: " + contentType : "Accept:");
    }
    // No default form Content-Type for a plain body, no "Expect: 100-continue" round trip, and
    // the server is told that the connection ends with this exchange.
    if (contentType.empty() && !multipart) appendHeader(list, "Content-Type:");
    appendHeader(list, "Expect:");
    appendHeader(list, "Connection: close");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, shared above
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl loads no roots of its own; onSslContext hands each connection the trust store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    auto limit = timeout_.load();
    if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    Mime mime;
    if (multipart) {
      mime.reset(curl_mime_init(h));
      if (!mime) return Error("cannot create a multipart body");
      for (const auto& p : request.form) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (part == nullptr) return Error("cannot create a multipart body");
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (t.tracing) {
      t.secretFields = &request.traced_secret_fields;
      if (request.traced_body) {
        t.tracedRequestBody = *request.traced_body;
      } else if (multipart) {
        t.tracedRequestBody = describeForm(request.form);
      } else {
        t.tracedRequestBody = request.body;
      }
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
      curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }

    auto start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    t.response.elapsed = std::chrono::steady_clock::now() - start;

    if (t.tracing) {
      t.flushOmitted();
      if (!t.trace.empty() && t.trace.back() != '\n') t.trace += '\n';
      t.trace += "<--- time taken: " + log::Value(t.response.elapsed).text() + "\n";
      log::WriteRaw(t.trace);
    }
    if (rc != CURLE_OK) {
      std::string why = !t.trustError.empty() ? t.trustError
                        : errbuf[0] != '\0' ? trimmed(errbuf)
                                             : curl_easy_strerror(rc);
      return Error(request.method + " " + request.url + ": " + why);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    t.response.content_type = t.response.Find("Content-Type").value_or("");
    return std::move(t.response);
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  Share share_;
  const tls::TrustStore trust_;

  std::mutex mu_;  // guards headers_
  std::vector<Header> headers_;
  std::atomic<bool> trace_{false};
  std::atomic<int> retry_{0};
  std::atomic<std::chrono::milliseconds> timeout_{std::chrono::milliseconds(0)};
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
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Session>> NewSession(const tls::TrustStore& trust) {
  if (!curlReady()) return Error("cannot initialise libcurl (its OpenSSL build is needed)");
  Share share(curl_share_init());
  if (!share) return Error("cannot create an HTTP session");
  auto session = std::make_unique<CurlSession>(std::move(share), trust);
  if (!session->Init()) return Error("cannot create an HTTP session");
  return std::unique_ptr<Session>(std::move(session));
}

bool IsJSONContentType(const std::string& content_type) {
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view type : {"application/", "text/"}) {
    for (auto pos = lower.find(type); pos != std::string::npos; pos = lower.find(type, pos + 1)) {
      if (lower.find("json", pos + type.size()) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace zavrin::http
