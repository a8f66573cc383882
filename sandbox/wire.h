// What the sandbox reads off the wire and writes back: the request as received (headers,
// raw body, multipart parts, cookies), the request history, and answer helpers.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zavrin::sandbox {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // the part's own Content-Type, empty when none
  std::string value;
};

struct Incoming {
  std::string method;
  std::string path;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // raw, multipart included
  std::map<std::string, std::string> cookies;
  bool is_multipart = false;
  std::vector<MultipartPart> parts;
  std::string multipart_error;  // set when is_multipart and the body does not parse

  // The first header of that name (without regard to case), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first multipart field of that name.
  const MultipartPart* Field(const std::string& name) const;
};

// Installs a pre-routing step on `server` that keeps multipart bodies raw: cpp-httplib 0.11
// parses multipart/form-data itself and then drops the body, so the original Content-Type is
// parked under an internal header and restored by ReadIncoming.
void KeepMultipartRaw(httplib::Server& server);

// The request as the client sent it.
Incoming ReadIncoming(const httplib::Request& req);

// Splits a multipart/form-data body (RFC 7578, RFC 2046 section 5.1.1). Returns an error
// text, empty on success.
std::string ParseMultipart(const std::string& content_type, const std::string& body,
                           std::vector<MultipartPart>* parts);

// Parses a Cookie header ("a=b; c=d").
std::map<std::string, std::string> ParseCookies(const std::string& header);

// The history entry of a request.
nlohmann::json HistoryEntry(const Incoming& in);

// Answers with a JSON document and Content-Type "application/json; charset=utf-8".
void ReplyJson(httplib::Response& res, int status, const nlohmann::json& body);
// Answers with a small JSON problem document {"status", "title", "detail"}.
void ReplyProblem(httplib::Response& res, int status, const std::string& detail);
// Answers with the raw body; no Content-Type header when content_type is nullopt.
void ReplyRaw(httplib::Response& res, int status, const std::string& body,
              const std::optional<std::string>& content_type);

// Closes the TLS connection of `req` at once, so that the client gets no answer at all.
void DropConnection(const httplib::Request& req);

// Deepest nesting of arrays and objects that ParseJson accepts. Copying, comparing and dumping
// a JSON value recurse once per level, so a deeper document would overflow the stack.
inline constexpr int kMaxJsonDepth = 64;

// Parses JSON from the wire; a text that is not JSON or nests deeper than kMaxJsonDepth gives
// a discarded value (is_discarded()), never an exception.
nlohmann::json ParseJson(const std::string& text);

// For a POST, PUT, PATCH or DELETE that declares no body (neither Content-Length nor
// Transfer-Encoding), records an empty one, so that it is answered at once instead of after
// the peer closes the connection. Call from a pre-routing handler.
void MarkMissingBodyEmpty(const httplib::Request& req);

// Dumps JSON replacing invalid UTF-8 instead of throwing.
std::string DumpJson(const nlohmann::json& j, int indent = -1);

}  // namespace zavrin::sandbox
