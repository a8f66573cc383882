// A thin layer over libcurl for the CA API: one Session per login with an in-memory cookie
// store, session headers, multipart bodies, retry with back-off and a masked trace.
// A Session may be used from several threads at once.
#pragma once

#include <chrono>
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
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;   // on top of the session headers
  std::string body;              // ignored when form is not empty
  std::vector<FormPart> form;    // non-empty: sent as multipart/form-data with a random boundary
  // What the trace shows in place of the body (to keep secrets out of it); unset: the body.
  std::optional<std::string> traced_body;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;   // of the final response, in order received
  std::string content_type;      // the Content-Type header; empty when absent
  std::string body;
  std::chrono::nanoseconds elapsed{0};

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Find(const std::string& name) const;
};

class Session {
 public:
  virtual ~Session() = default;

  // Adds or replaces a header sent with every later request.
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // Switches the request/response trace on standard error (secrets masked).
  virtual void SetTrace(bool on) = 0;
  // Number of further attempts after a failed sending (no response at all); 0: none.
  virtual void SetRetryCount(int count) = 0;
  // Overall time limit of one request; zero: none.
  virtual void SetTimeout(std::chrono::milliseconds limit) = 0;

  // Sends the request and returns the final response (redirects followed), whatever its
  // status; an error only when no response came back. The connection is closed afterwards.
  // Accept is set to the request's Content-Type when that is a JSON type.
  [[nodiscard]] virtual Result<Response> Do(const Request& request) = 0;
};

// A new session with an empty cookie store, trusting `trust`. Fails only when libcurl cannot
// be set up.
[[nodiscard]] Result<std::unique_ptr<Session>> NewSession(const tls::TrustStore& trust);

// Whether a media type is JSON for decoding purposes ((application|text)/...json..., any case).
bool IsJSONContentType(const std::string& content_type);

}  // namespace zavrin::http
