// A thin layer over libcurl for the CA API: one Session per login with an in-memory cookie
// store, session headers, multipart bodies, retry with back-off and a masked trace.
// A Session may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tls/tls.h"

namespace zavrin::http {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body. With an empty filename it is a plain form field.
struct FormPart {
  std::string name;
  std::string value;
  std::string filename;
  std::string contentType;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;   // on top of the session headers
  std::string body;              // ignored when form is not empty
  // Non-empty: sent as multipart/form-data with a random boundary (a Content-Type header of
  // the request or session is then left out: libcurl writes it with the boundary).
  std::vector<FormPart> form;
  // What the trace shows in place of the body (to keep secrets out of it); unset: the body.
  std::optional<std::string> tracedBody;
  // Members of a JSON response whose text values the trace masks, at any depth (for example a
  // revocation code, which lets anyone who reads it revoke the certificate).
  std::vector<std::string> tracedSecretFields;
};

// Every answer body is at most this long; a longer one fails the request.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// Redirects followed within one request.
inline constexpr int kMaxRedirects = 10;

// Waits no working server comes near. There is no overall limit by default (SetTimeout).
struct Bounds {
  // The TCP connection and the TLS handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(60)};
  // A transfer during which fewer than stallBytesPerSecond move for stallTime in a row fails.
  std::chrono::seconds stallTime{300};
  long stallBytesPerSecond = 1024;
};

// The bounds in force for new sessions: Bounds{} with ZAVRIN_CONNECT_TIMEOUT and
// ZAVRIN_STALL_TIMEOUT (whole seconds, when set and not empty) in place of connect and
// stallTime. A value that is not a positive number of seconds fails, naming the variable.
[[nodiscard]] Result<Bounds> BoundsFromEnvironment();

struct Response {
  long status = 0;
  std::vector<Header> headers;   // of the final response, in order received
  std::string contentType;      // the Content-Type header; empty when absent
  std::string body;
  std::chrono::nanoseconds elapsed{0};

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Find(const std::string& name) const;
};

class Session {
 public:
  virtual ~Session() = default;

  // Adds or replaces a header sent with every later request. The values of Authorization,
  // RequestVerificationToken, X-API-Key and Cookie are registered as secrets of the log.
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // Switches the request/response trace on standard error (log::WriteRaw, one block per
  // request; the values of Authorization, RequestVerificationToken, X-API-Key, Cookie and
  // Set-Cookie masked; Request::tracedBody stands in for the body when set).
  virtual void SetTrace(bool on) = 0;
  // Number of further attempts after a failed sending (no response at all); 0: none. With a
  // count set, each failed attempt logs one WARN line and a request that fails after the last
  // attempt one ERROR line; without one nothing is logged (the caller reports the error).
  virtual void SetRetryCount(int count) = 0;
  // Overall time limit of one request; zero: none.
  virtual void SetTimeout(std::chrono::milliseconds limit) = 0;
  // Replaces the connection and stall bounds of later requests.
  virtual void SetBounds(const Bounds& bounds) = 0;

  // Sends the request and returns the final response, whatever its status; an error only when
  // no response came back. Every connection is closed after its answer. Accept is set to the
  // request's Content-Type when that is a JSON type.
  // Redirects (301, 302, 303: as GET without the body; 307, 308: as sent) are followed up to
  // kMaxRedirects times, and only to the same scheme, host and port: a redirect elsewhere fails
  // the request before anything is sent there, with an error naming the refused origin (never
  // its path or query). Other failures: a body over kMaxBodyBytes, a connection or transfer
  // beyond the session's Bounds (the error says what stalled), an untrusted or unusable trust
  // store, a server certificate without subjectAltName.
  [[nodiscard]] virtual Result<Response> Do(const Request& request) = 0;
};

// A new session with an empty cookie store, trusting `trust`, with BoundsFromEnvironment(), and
// a thread of its own on which all its transfers run (a request in flight holds one descriptor,
// its socket; later connections resume an earlier TLS session, kept in memory only).
// Fails when libcurl cannot be set up, no thread can be started or those bounds are invalid.
[[nodiscard]] Result<std::unique_ptr<Session>> NewSession(const tls::TrustStore& trust);

// The wait before further attempt k of a failed sending (k = 0 for the first repetition): a
// uniformly random time in [d/2, d] with d = min(2 s, 100 ms * 2^k), and at least 100 ms.
std::chrono::milliseconds Backoff(int k);

// Whether a media type is JSON for decoding purposes ((application|text)/...json..., any case).
bool IsJSONContentType(const std::string& contentType);

}  // namespace zavrin::http
