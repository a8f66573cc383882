/*
 * Converts cpp-httplib requests into the sandbox's own Incoming records and writes its replies. A
 * hook set by KeepMultipartRaw disguises multipart requests before their body is read, so the
 * library leaves the bytes alone; ReadIncoming later restores the real type and parses cookies and
 * parts itself. The hook must therefore be installed before the server takes requests. JSON and
 * problem replies both end in ReplyRaw, and parse failures are reported as values, not thrown.
 */
#include "wire.h"

#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>

namespace zavrin::sandbox {
namespace {

// Carries the client's real Content-Type while the placeholder stands in its place; ReadIncoming
// puts it back and drops this header.
constexpr const char* kParkedContentType = "X-Zavrin-Sandbox-Parked-Content-Type";
constexpr const char* kPlaceholderType = "application/x-zavrin-sandbox-raw";

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Strips spaces and tabs only; a text of nothing else becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Headers that cpp-httplib adds to a request itself; they never came over the wire.
bool isSynthetic(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT" || name == kParkedContentType;
}

// The parameters of a header value such as `form-data; name="x"; filename="y"`, names in
// lower case; quoted-strings unescaped (RFC 7230 section 3.2.6).
std::map<std::string, std::string> headerParams(const std::string& value) {
  // A repeated parameter keeps its last value. Parsing stops at a piece with no "=" after it,
  // keeping what was found so far.
  std::map<std::string, std::string> out;
  size_t pos = value.find(';');
  while (pos != std::string::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string::npos) break;
    std::string name = trim(value.substr(pos, eq - pos));
    // The cast matters: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t p = eq + 1;
    std::string v;
    if (p < value.size() && value[p] == '"') {
      ++p;
      while (p < value.size() && value[p] != '"') {
        // A backslash is skipped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (value[p] == '\\' && p + 1 < value.size()) ++p;
        v += value[p++];
      }
      // The search resumes at the closing quote, so a ";" inside the quotes does not split the
      // value.
      pos = value.find(';', p);
    } else {
      size_t end = value.find(';', p);
      v = trim(value.substr(p, end == std::string::npos ? std::string::npos : end - p));
      pos = end;
    }
    out[name] = v;
  }
  return out;
}

}  // namespace

// The first match wins. An absent header and an empty one both give "", so use HasHeader where the
// difference matters.
std::string Incoming::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool Incoming::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

// The pointer leads into parts and is valid only while that vector is unchanged. Of several parts
// with the same name the first is returned.
const MultipartPart* Incoming::Field(const std::string& name) const {
  for (const MultipartPart& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// A request with neither header has no body under HTTP; stating a length of 0 keeps the library
// from reading on for one until the connection ends.
void MarkMissingBodyEmpty(const httplib::Request& req) {
  const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                          req.method == "DELETE";
  if (!bodyMethod || req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
    return;
  }
  // As in KeepMultipartRaw: the request is cpp-httplib's own, handed over as const&.
  const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
}

// Returns a discarded value both for bad syntax and for nesting beyond kMaxJsonDepth, so callers
// must test the result before use.
nlohmann::json ParseJson(const std::string& text) {
  using nlohmann::json;
  bool tooDeep = false;
  // Levels past the limit are dropped while parsing (the callback returns false), so the deep
  // part is never built; the whole text is still read once.
  json::parser_callback_t bound = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return depth <= kMaxJsonDepth;
  };
  json doc = json::parse(text, bound, /*allow_exceptions=*/false);
  // Without the flag, a document that was too deep would come back looking valid but with its
  // inner levels missing.
  return tooDeep ? json(json::value_t::discarded) : doc;
}

void KeepMultipartRaw(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    MarkMissingBodyEmpty(req);
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("multipart/form-data", 0) == 0) {
      // The Request object itself is not const (cpp-httplib hands its own per-connection
      // request to this hook as const&), so changing its headers here is well defined.
      auto& mutable_req = const_cast<httplib::Request&>(req);
      // The headers are a multimap, so emplace alone would leave the old type beside the
      // placeholder.
      mutable_req.headers.erase("Content-Type");
      mutable_req.headers.emplace("Content-Type", kPlaceholderType);
      mutable_req.headers.emplace(kParkedContentType, type);
    }
    // Unhandled lets normal routing go on after the headers are adjusted.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Incoming ReadIncoming(const httplib::Request& req) {
  Incoming in;
  in.method = req.method;
  in.path = req.path;
  in.target = req.target;
  in.body = req.body;
  std::string parked = req.get_header_value(kParkedContentType);
  for (const auto& [name, value] : req.headers) {
    if (isSynthetic(name)) continue;
    // The real type goes back into the placeholder's position, so the order of the headers is
    // kept.
    if (!parked.empty() && iequals(name, "Content-Type") && value == kPlaceholderType) {
      in.headers.emplace_back(name, parked);
    } else {
      in.headers.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : in.headers)
    if (iequals(name, "Cookie"))
      for (auto& [k, v] : ParseCookies(value)) in.cookies.emplace(k, v);
  // Read from in.headers, not from req, because only there has the real type been restored.
  std::string type = in.Header("Content-Type");
  if (startsWithNoCase(type, "multipart/form-data")) {
    in.is_multipart = true;
    // On an error, the parts parsed before it stay in in.parts.
    in.multipart_error = ParseMultipart(type, in.body, &in.parts);
  }
  return in;
}

// Returns an empty text on success, otherwise the reason. At the top of each loop pass pos stands
// just behind a delimiter. With boundary X, a body starting "--X" begins at 3; after the CRLF the
// headers begin at 5.
std::string ParseMultipart(const std::string& content_type, const std::string& body,
                           std::vector<MultipartPart>* parts) {
  auto params = headerParams(content_type);
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) return "multipart body without boundary parameter";
  const std::string delim = "--" + b->second;
  size_t pos = body.find(delim);
  if (pos == std::string::npos) return "multipart body without its boundary";
  // Text before the first boundary is allowed if it ends with CRLF.
  if (pos != 0 && (pos < 2 || body.compare(pos - 2, 2, "\r\n") != 0))
    return "multipart boundary not at the start of a line";
  pos += delim.size();
  while (true) {
    if (body.compare(pos, 2, "--") == 0) return "";  // close delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.compare(pos, 2, "\r\n") != 0) return "multipart boundary not followed by CRLF";
    pos += 2;
    size_t content_start;
    std::string head;
    // A CRLF straight after the delimiter line means no headers; such a part is refused below for
    // lack of Content-Disposition.
    if (body.compare(pos, 2, "\r\n") == 0) {
      content_start = pos + 2;
    } else {
      size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string::npos) return "multipart part headers not terminated";
      // The + 2 keeps the CRLF of the last header, so the line loop below always finds an end of
      // line.
      head = body.substr(pos, end - pos + 2);
      content_start = end + 4;
    }
    // The CRLF before the delimiter belongs to the boundary, so it is not part of the value; other
    // line breaks in the content are kept.
    size_t next = body.find("\r\n" + delim, content_start);
    if (next == std::string::npos) return "multipart part not terminated by a boundary";
    MultipartPart part;
    part.value = body.substr(content_start, next - content_start);
    bool disposition = false;
    size_t line_start = 0;
    while (line_start < head.size()) {
      size_t eol = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, eol - line_start);
      line_start = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return "malformed multipart part header: " + line;
      std::string name = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        if (!startsWithNoCase(value, "form-data")) return "multipart part is not form-data";
        auto p = headerParams(value);
        if (p.count("name") == 0) return "multipart part without a name";
        part.name = p["name"];
        // Left unset when absent, so a part with filename="" can be told from a plain field.
        if (p.count("filename") != 0) part.filename = p["filename"];
        disposition = true;
      } else if (iequals(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    if (!disposition) return "multipart part without Content-Disposition";
    parts->push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

std::map<std::string, std::string> ParseCookies(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    std::string pair = trim(header.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    size_t eq = pair.find('=');
    // Splits at the first "=" only: "a=b=c" gives the cookie a with value "b=c". Pieces without
    // "=" are skipped.
    if (eq != std::string::npos) out.emplace(trim(pair.substr(0, eq)), trim(pair.substr(eq + 1)));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// For multipart requests "fields" is a quick view with the first value of each name, while "parts"
// keeps all of them in order, repeats included.
nlohmann::json HistoryEntry(const Incoming& in) {
  using nlohmann::json;
  json headers = json::array();
  for (const auto& [name, value] : in.headers) headers.push_back({{"name", name}, {"value", value}});
  json entry = {{"method", in.method}, {"path", in.path}, {"target", in.target},
                {"headers", headers},  {"body", in.body}};
  if (in.is_multipart) {
    json fields = json::object();
    json parts = json::array();
    for (const MultipartPart& p : in.parts) {
      if (!fields.contains(p.name)) fields[p.name] = p.value;
      json part = {{"name", p.name}, {"value", p.value}, {"content_type", p.content_type}};
      if (p.filename) part["filename"] = *p.filename;
      parts.push_back(part);
    }
    entry["fields"] = fields;
    entry["parts"] = parts;
    if (!in.multipart_error.empty()) entry["multipart_error"] = in.multipart_error;
  }
  return entry;
}

void ReplyJson(httplib::Response& res, int status, const nlohmann::json& body) {
  ReplyRaw(res, status, DumpJson(body), std::string("application/json; charset=utf-8"));
}

// A status not in the list, such as the 500 for failed mail delivery, gets the title "Error".
void ReplyProblem(httplib::Response& res, int status, const std::string& detail) {
  const char* title = status == 400   ? "Bad Request"
                      : status == 401 ? "Unauthorized"
                      : status == 403 ? "Forbidden"
                      : status == 404 ? "Not Found"
                      : status == 415 ? "Unsupported Media Type"
                                      : "Error";
  ReplyJson(res, status, {{"status", status}, {"title", title}, {"detail", detail}});
}

void ReplyRaw(httplib::Response& res, int status, const std::string& body,
              const std::optional<std::string>& content_type) {
  res.status = status;
  res.body = body;
  // cpp-httplib gives any body without a Content-Type "text/plain". An answer meant to carry no
  // type gets an empty one instead, which an HTTP client reads the same as an absent header.
  res.set_header("Content-Type", content_type ? *content_type : std::string());
}

// Does nothing on a connection without TLS, where req.ssl is null.
void DropConnection(const httplib::Request& req) {
  // shutdown() ends the TCP stream in both directions without a TLS close_notify and before
  // any byte of an answer; cpp-httplib's own write of the response then fails and it closes
  // the socket as usual.
  if (req.ssl != nullptr) {
    int fd = SSL_get_fd(req.ssl);
    // The descriptor is not closed here: cpp-httplib still owns it, and its number could be reused
    // under it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

// Invalid UTF-8, which a raw request body may contain, becomes the replacement character; the
// default handler would throw. Valid non-ASCII text is written unescaped.
std::string DumpJson(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zavrin::sandbox
