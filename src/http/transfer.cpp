#include "http/transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "base/handle.h"
#include "base/strings.h"
#include "http/loop.h"
#include "http/trace.h"
#include "log/log.h"

namespace zavrin::http {

namespace {

using Easy = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using Slist = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using Mime = std::unique_ptr<curl_mime, FreeWith<curl_mime_free>>;
using Url = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;

// The trace shows this much of a body and counts the rest.
constexpr size_t kMaxTracedBody = 1 << 20;

// The header block of one answer is far below this; a server sending more is refused.
constexpr size_t kMaxHeaderBytes = 256 << 10;

std::string trimmed(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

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

// What one transfer gathers; the callbacks below write into it. No exception leaves a
// callback: each catches everything, notes why in `failure` and tells libcurl to stop.
struct Transfer {
  const HopSettings* settings = nullptr;
  const Hop* hop = nullptr;
  std::string failure;     // why a callback stopped the transfer, if one did
  std::string trustError;  // why the trust store could not be used, if it could not
  bool noSubjectAltName = false;
  bool tlsStarted = false;  // the TCP connection stands and the TLS handshake has begun
  Response response;
  size_t headerBytes = 0;
  std::string trace;
  bool requestBodyTraced = false;
  bool textBody = true;         // the current response's body is shown (see isTextType)
  size_t omittedBytes = 0;      // of a binary body not shown
  size_t cutBytes = 0;          // of a text body beyond kMaxTracedBody
  bool inSecretHeader = false;  // the last response header line belongs to a masked header
  std::string bodyText;         // the current response's shown body, masked when it ends

  // Ends the body of the response being traced: its text (masked) or its size.
  void flushOmitted() {
    if (!bodyText.empty()) {
      static const std::vector<std::string> kNone;
      const auto* fields = settings->secretFields;
      trace += MaskJSONFields(bodyText, fields != nullptr ? *fields : kNone);
      bodyText.clear();
    }
    if (cutBytes != 0) {
      if (!trace.empty() && trace.back() != '\n') trace += '\n';
      trace += "[" + std::to_string(cutBytes) + " more bytes of body not shown]\n";
      cutBytes = 0;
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
  const std::string lower = AsciiLower(type);
  if (lower.empty() || lower.rfind("text/", 0) == 0) return true;
  for (std::string_view word : {"json", "xml", "html", "x-www-form-urlencoded", "javascript"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string tooLarge() {
  return "response body larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB refused";
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    const size_t len = size * n;
    if (t->response.body.size() + len > kMaxBodyBytes) {
      t->failure = tooLarge();
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  } catch (...) {
    t->failure = "out of memory while reading the response body";
    return 0;
  }
}

// Cookies the server sets are secrets from the moment they arrive.
void registerCookie(std::string_view value) {
  const std::string_view pair = value.substr(0, value.find(';'));
  log::RegisterSecret(trimmed(pair));
  const auto eq = pair.find('=');
  if (eq != std::string_view::npos) log::RegisterSecret(trimmed(pair.substr(eq + 1)));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    std::string_view line(data, size * n);
    t->headerBytes += line.size();
    if (t->headerBytes > kMaxHeaderBytes) {
      t->failure = "response headers larger than 256 KiB refused";
      return 0;
    }
    // A status line starts a new response (an interim 1xx before the final one): only the
    // headers of the final response are kept.
    if (line.substr(0, 5) == "HTTP/") {
      t->response.headers.clear();
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();  // the blank line ending the block
    Header h{trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))};
    if (EqualFold(h.name, "Set-Cookie")) registerCookie(h.value);
    t->response.headers.push_back(std::move(h));
    return line.size();
  } catch (...) {
    t->failure = "out of memory while reading the response headers";
    return 0;
  }
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    std::string_view text(data, size);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        t->flushOmitted();
        t->trace += "---> request\n";
        t->trace += MaskHeaderBlock(text);
        // The body is shown from the request itself, once, so that tracedBody can stand in
        // for it; libcurl's own DATA_OUT (multipart included) never reaches the trace.
        if (!t->requestBodyTraced) {
          t->requestBodyTraced = true;
          if (!t->hop->tracedBody.empty()) t->trace += t->hop->tracedBody + "\n";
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
            EqualFold(trimmed(text.substr(0, colon)), "Content-Type")) {
          t->textBody = isTextType(trimmed(text.substr(colon + 1)));
        }
        t->trace += MaskHeaderBlock(text, t->inSecretHeader);
        break;
      }
      case CURLINFO_DATA_IN:
        if (t->textBody) {
          const size_t room = kMaxTracedBody - std::min(kMaxTracedBody, t->bodyText.size());
          t->bodyText.append(text.substr(0, room));
          t->cutBytes += text.size() - std::min(room, text.size());
        } else {
          t->omittedBytes += text.size();
        }
        break;
      default:
        break;  // connection notes, TLS records and raw request bytes are left out
    }
  } catch (...) {
    t->trace += "[trace cut short: out of memory]\n";
  }
  return 0;
}

// Chain verification with one rule more than libcurl's own: a server certificate must name its
// host in a subjectAltName, as browsers and the CA/Browser Forum Baseline Requirements demand;
// one with a common name alone (which libcurl would compare instead) is refused.
int verifyChain(X509_STORE_CTX* ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (X509_verify_cert(ctx) != 1) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr || X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) < 0) {
    t->noSubjectAltName = true;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Each new TLS connection verifies against the process's shared store for the session's trust
// (loaded on first use), in place of libcurl reading and parsing CAINFO/CAPATH for every
// connection: with a system bundle of a few hundred roots that parse costs ~20 ms of CPU per
// request. The host name check stays libcurl's own (CURLOPT_SSL_VERIFYHOST).
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->tlsStarted = true;  // libcurl sets up TLS once the TCP connection stands
  try {
    Result<tls::X509Store> store = tls::LoadStore(*t->settings->trust);
    if (!store.ok()) {
      t->trustError = store.error().message();
      return CURLE_SSL_CACERT_BADFILE;
    }
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set1_cert_store(ctx, store->get());  // takes a reference
    SSL_CTX_set_cert_verify_callback(ctx, &verifyChain, t);
    return CURLE_OK;
  } catch (...) {
    t->trustError = "cannot set up the trust store: out of memory";
    return CURLE_SSL_CACERT_BADFILE;
  }
}

std::string hostPort(const std::string& url) {
  std::string origin = OriginOf(url);
  const auto slashes = origin.find("://");
  return slashes == std::string::npos ? url : origin.substr(slashes + 3);
}

// What a failed transfer reports: our own reason when we stopped it, else what stalled or
// libcurl's text.
std::string failureText(CURL* h, CURLcode rc, const Transfer& t, const Hop& hop,
                        const char* errbuf, std::chrono::nanoseconds elapsed) {
  if (!t.failure.empty()) return t.failure;
  if (!t.trustError.empty()) return t.trustError;
  if (t.noSubjectAltName) {
    return "server certificate of " + hostPort(hop.url) +
           " has no subjectAltName: a certificate naming its host only in the common name "
           "is refused";
  }
  const HopSettings& s = *t.settings;
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      (s.timeout.count() == 0 || elapsed < s.timeout)) {
    curl_off_t connected = 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    const bool tls = OriginOf(hop.url).rfind("https:", 0) == 0;
    const std::string within = log::Value(s.bounds.connect).text();
    if (tls ? !t.tlsStarted : connected == 0) {
      return "TCP connection to " + hostPort(hop.url) + " not established within " + within;
    }
    if (tls && handshaken == 0) {
      return "TLS handshake with " + hostPort(hop.url) + " not finished within " + within;
    }
    return "transfer with " + hostPort(hop.url) + " stalled: less than " +
           std::to_string(s.bounds.stallBytesPerSecond) + " bytes per second for " +
           log::Value(s.bounds.stallTime).text();
  }
  if (errbuf[0] != '\0') return trimmed(errbuf);
  return curl_easy_strerror(rc);
}

// The header list one hop sends: the hop's headers, then our adjustments.
Slist headerList(const Hop& hop) {
  const bool multipart = hop.form != nullptr && !hop.form->empty();
  Slist list;
  std::string contentType;
  bool hasAccept = false;
  for (const auto& hd : hop.headers) {
    if (EqualFold(hd.name, "Content-Type")) {
      if (multipart) continue;  // libcurl writes it with the boundary
      contentType = hd.value;
    }
    if (EqualFold(hd.name, "Accept")) hasAccept = true;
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
  return list;
}

// The transfer's options: a fresh connection, closed afterwards, no redirect followed, our
// trust store, the bounds, and the callbacks writing into `t`.
void setOptions(CURL* h, const HopSettings& settings, const Hop& hop, Transfer& t, char* errbuf,
                const Slist& headers) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, settings.share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine, shared above
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Redirects are followed by the caller, one checked hop at a time.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no roots of its own; onSslContext hands each connection the trust store.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  // The connection phase (TCP and TLS) is bounded, and so is a transfer that stalls; the whole
  // request only when the caller sets a limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.bounds.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.bounds.stallBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.bounds.stallTime.count()));
  if (settings.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  }
  // A declared length over the limit is refused before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (settings.trace) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
}

// The method and the body: a multipart form (built into `mime`, which must outlive the
// transfer), a plain body, or none for GET and HEAD.
Result<void> setBody(CURL* h, const Hop& hop, Mime& mime) {
  if (hop.form != nullptr && !hop.form->empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return Error("cannot create a multipart body");
    for (const auto& p : *hop.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) return Error("cannot create a multipart body");
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.value.data(), p.value.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    static const std::string kEmpty;
    const std::string& body = hop.body != nullptr ? *hop.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return {};
}

// Runs the prepared transfer on the session's loop, timing it, and appends its trace block.
CURLcode runTransfer(CURL* h, const HopSettings& settings, Transfer& t, std::string& trace) {
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = settings.loop->Run(h);
  t.response.elapsed = std::chrono::steady_clock::now() - start;
  if (settings.trace) {
    t.flushOmitted();
    if (!t.trace.empty() && t.trace.back() != '\n') t.trace += '\n';
    trace += t.trace;
  }
  return rc;
}

// What the finished transfer amounts to: the answer with its status and redirect target, or
// the failure, marked Refused when a rule of ours stopped it.
Result<HopResult> resultOf(CURL* h, CURLcode rc, Transfer& t, const Hop& hop,
                           const char* errbuf) {
  if (rc != CURLE_OK) {
    if (rc == CURLE_FILESIZE_EXCEEDED && t.failure.empty()) t.failure = tooLarge();
    Error e(failureText(h, rc, t, hop, errbuf, t.response.elapsed));
    if (!t.failure.empty()) return std::move(e).WithDetail(Refused{});
    return e;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  t.response.contentType = t.response.Find("Content-Type").value_or("");
  HopResult out{std::move(t.response), {}};
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    out.location = location;
  }
  return out;
}

}  // namespace

std::string OriginOf(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return {};
  return AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
}

Result<HopResult> PerformHop(const HopSettings& settings, const Hop& hop, std::string& trace) {
  Easy easy(curl_easy_init());
  if (!easy) return Error("cannot create an HTTP transfer");
  CURL* h = easy.get();
  Transfer t;
  t.settings = &settings;
  t.hop = &hop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const Slist headers = headerList(hop);
  setOptions(h, settings, hop, t, errbuf, headers);
  Mime mime;
  if (Result<void> body = setBody(h, hop, mime); !body) return body.error();
  const CURLcode rc = runTransfer(h, settings, t, trace);
  return resultOf(h, rc, t, hop, errbuf);
}

}  // namespace zavrin::http
