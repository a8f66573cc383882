// One HTTP exchange over libcurl, with no redirect followed (module-internal). Safe to call from
// several threads at once on one share handle.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/http.h"
#include "tls/tls.h"

typedef void CURLSH;

namespace zavrin::http {

class TransferLoop;

// What one exchange sends: the request as the current hop of a redirect chain leaves it.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;  // session and request headers merged
  const std::string* body = nullptr;            // plain body (not for GET and HEAD)
  const std::vector<FormPart>* form = nullptr;  // multipart body, when not empty
  std::string tracedBody;                        // what the trace shows of the body
};

struct HopSettings {
  CURLSH* share = nullptr;
  TransferLoop* loop = nullptr;  // runs the exchange
  const tls::TrustStore* trust = nullptr;
  Bounds bounds;
  std::chrono::milliseconds timeout{0};  // overall limit; zero: none
  bool trace = false;
  const std::vector<std::string>* secretFields = nullptr;  // JSON members the trace masks
};

// The detail of an error that a rule of ours made (an answer too large, a redirect elsewhere):
// sending the request again cannot help, so it is not retried.
struct Refused {};

struct HopResult {
  Response response;
  std::string location;  // the absolute target of a redirect answer; empty when none
};

// Sends `hop` on a new connection, closed afterwards, and returns the answer whatever its
// status. Fails when no answer came back: the connection, the TLS handshake or the transfer
// failed or stalled beyond `settings.bounds`, the body went over kMaxBodyBytes. With tracing on,
// the exchange is appended to `trace`. Our own refusals carry the detail Refused.
[[nodiscard]] Result<HopResult> PerformHop(const HopSettings& settings, const Hop& hop,
                                           std::string& trace);

// The origin of an absolute http or https URL, "scheme://host:port" with the default port made
// explicit and the host in lower case; empty when it does not parse.
std::string OriginOf(const std::string& url);

}  // namespace zavrin::http
