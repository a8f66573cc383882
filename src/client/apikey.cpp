// The enterprise API calls. Each builds a fresh HTTP handle with default settings (no retries,
// no overall time limit, no standing headers) for its one request; the API key is registered
// as a secret before anything could show it, and the trace masks the X-API-Key header.
#include "client/apikey.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/bulk_upload.h"
#include "client/client.h"
#include "client/enterprises.h"
#include "http/http.h"
#include "log/log.h"
#include "tls/tls.h"

namespace zavrin::client {
namespace {

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

Result<http::Response> sendOnce(const http::Request& request, bool debug) {
  auto session = http::NewSession(tls::SystemTrustStore());
  if (!session) return std::move(session).error();
  (*session)->SetTrace(debug);
  return (*session)->Do(request);
}

}  // namespace

Result<std::vector<models::CMv1Enterprise>> parseEnterprises(std::string_view body) {
  // An answer past the bounds of every answer is refused before a tree is built, as text that
  // is no JSON is: a hostile list of millions of empty objects costs a scan, not gigabytes.
  auto decoded = models::ParseJSON(body);
  if (!decoded) {
    Error cause = std::move(decoded).error();
    std::string message = "failed to parse enterprises response json: " + cause.message();
    return Error(std::move(message), std::move(cause));
  }
  const nlohmann::json& parsed = *decoded;
  if (!parsed.is_array()) return Error("unexpected enterprises response: expected json array");
  std::vector<models::CMv1Enterprise> out;
  for (const nlohmann::json& element : parsed) {
    if (!element.is_object()) continue;
    auto id = element.find("organizationId");
    if (id == element.end()) {
      out.push_back({});
    } else if (id->is_string()) {
      out.push_back({std::string(TrimSpace(id->get_ref<const std::string&>()))});
    }
  }
  return out;
}

CMv1EnterprisesAnswer ListCMv1Enterprises(const std::string& baseURL, const std::string& apiKey,
                                          bool debug) {
  if (blank(apiKey)) return {Error("api key is required"), ""};
  log::RegisterSecret(apiKey);

  http::Request request;
  request.method = "GET";
  request.url = baseURL + "/cm/v1/admin/enterprises";
  request.headers.push_back({"X-API-Key", apiKey});
  auto sent = sendOnce(request, debug);
  if (!sent) return {std::move(sent).error(), ""};
  if (sent->status == 0) return {Error("enterprises response is nil"), ""};

  http::Response& response = *sent;
  const int status = static_cast<int>(response.status);
  // The body goes into the error's detail once and is moved into the answer, so that a refusal
  // of tens of MiB is held twice, not three times.
  if (status >= 400) {
    Error refused = MakeError(UnexpectedResponseCodeError{status, response.body});
    return {std::move(refused), std::move(response.body)};
  }
  if (AsciiLower(response.contentType).find("application/json") == std::string::npos) {
    Error refused =
        MakeError(UnexpectedResponseContentTypeError{response.contentType, response.body});
    return {std::move(refused), std::move(response.body)};
  }
  auto list = parseEnterprises(response.body);
  return {std::move(list), std::move(response.body)};
}

Result<std::string> CreateCMv1SmimeBulkZip(const std::string& baseURL, const std::string& apiKey,
                                           const std::string& organizationID, bool debug,
                                           SmimeBulkRequest request) {
  if (blank(apiKey)) return Error("api key is required");
  if (blank(organizationID)) return Error("organization id is required");
  Result<std::string> csv = RenderBulkCSV(request);
  if (!csv) return std::move(csv).error();
  log::RegisterSecret(apiKey);
  log::RegisterSecret(request.PickupPassword);

  http::Request post;
  post.method = "POST";
  post.url = baseURL + "/cm/v1/bulk/create/smime";
  post.headers.push_back({"X-API-Key", apiKey});
  setBulkUpload(post, "Value", organizationID, "File", *csv, request);
  auto sent = sendOnce(post, debug);
  if (!sent) return std::move(sent).error();
  if (sent->status == 0) return Error("bulk smime response is nil");
  http::Response& response = *sent;
  const int status = static_cast<int>(response.status);
  // The command shows the body of a refusal in place of a log line. An empty body (what a
  // revoked key gets) would show as a blank line that says nothing, so such a refusal is a
  // plain error with the same text, which the command logs with its status code.
  if (status >= 400) {
    UnexpectedResponseCodeError refused{status, response.body};
    if (response.body.empty()) return Error(refused.Message());
    return MakeError(std::move(refused));
  }
  // A JSON answer is the CA's message in place of the archive (a refusal sent with 200).
  if (AsciiLower(response.contentType).find("application/json") != std::string::npos) {
    UnexpectedResponseContentTypeError refused{response.contentType, response.body};
    if (response.body.empty()) return Error(refused.Message());
    return MakeError(std::move(refused));
  }
  return std::move(response.body);
}

}  // namespace zavrin::client
