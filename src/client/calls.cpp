// The server-certificate and organisation calls of a session Client. Each holds loginLock
// shared for its whole run, so a login waits until every running call has finished.
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/call.h"
#include "client/client.h"
#include "http/http.h"
#include "models/models.h"
#include "tls/openssl.h"

namespace zavrin::client {
namespace {

// Puts the fields in r.form and leaves r.body empty. Unlike jsonPost it sets no Content-Type here.
// The calls below give each part a name and a value and leave its last two strings empty.
http::Request formPost(std::string path, std::vector<http::FormPart> form) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(path);
  r.form = std::move(form);
  return r;
}

// Wraps each name in a models::Domain, so a.example becomes [{"domain":"a.example"}]. Order and
// duplicates pass through unchanged, and an empty list is encoded as null, not as [].
std::string domainListJSON(const std::vector<std::string>& domains) {
  std::vector<models::Domain> list;
  list.reserve(domains.size());
  for (const std::string& d : domains) list.push_back({d});
  return models::EncodeJSON(list);
}

// Indent -1 gives compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default handler would throw out of calls that report failure through Result.
std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Standard PEM (RFC 7468): base64 in 64-character lines, a line feed after each line and after
// the END line, no headers.
Result<std::string> pemEncodeCSR(const std::string& der) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio returns the number of bytes written, or 0 on failure, so anything not positive
  // counts as an error.
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE REQUEST", "",
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return Error("failed to encode CSR as PEM");
  }
  char* data = nullptr;
  // The pointer is only lent by the BIO and the text has no terminating NUL, so it is copied by
  // length before bio is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<std::vector<models::OrganizationResponse>> Client::CheckMatchingOrganization(
    const std::vector<std::string>& domains) {
  // Must be held before the exchange starts and until it ends. Do not call another locking method
  // of this class from here: taking a std::shared_mutex twice on one thread is undefined.
  std::shared_lock lock(loginLock);
  // "Maching" is how the CA spells this path.
  return callJSON<std::vector<models::OrganizationResponse>>(
      jsonPost("/api/ServerCertificate/CheckMachingOrganization", domainListJSON(domains)),
      "check matching organization response is nil");
}

// Works in the order parse, re-encode, build the form, send, so a failure in the first two steps
// returns before anything reaches the CA. `organization` is read only for the type "OV".
Result<models::CertificateRequestResponse> Client::RequestCertificate(
    const std::vector<std::string>& domains, const std::string& csr,
    const std::string& transactionType, const models::OrganizationResponse& organization) {
  std::shared_lock lock(loginLock);
  Result<CertificateRequest> parsed = ParseCSR(csr);
  if (!parsed) return std::move(parsed).error();
  // What is sent is the request re-encoded from its DER, whatever surrounded it in the input.
  Result<std::string> pem = pemEncodeCSR(parsed->der);
  if (!pem) return std::move(pem).error();
  // Encoded once, because the fields domains and domainsString carry the same text.
  const std::string domainsJSON = domainListJSON(domains);

  std::vector<http::FormPart> form = {
      {"isManualCsr", "true", "", ""},
      {"consentSameKey", "true", "", ""},
      {"duration", "1", "", ""},
      {"domains", domainsJSON, "", ""},
      {"domainsString", domainsJSON, "", ""},
      {"csr", *pem, "", ""},
      {"transactionType", transactionType, "", ""},
  };
  // The match is exact: "ov", "EV" and "DV" all go out without an organizationDN field.
  if (transactionType == "OV") {
    // ID 42 in GR, Attica, Athens, named Example gives
    // "OrganizationId:42&C:GR&ST:Attica&L:Athens&O:Example".
    form.push_back({"organizationDN",
                    "OrganizationId:" + organization.ID + "&C:" + organization.Country +
                        "&ST:" + organization.State + "&L:" + organization.Locality +
                        "&O:" + organization.OrganizationName,
                    "", ""});
  }
  return callJSON<models::CertificateRequestResponse>(
      formPost("/api/ServerCertificate/RequestServerCertificate", std::move(form)),
      "server certificate response is nil");
}

// Asks from index 0 for entries with status Pending. The filter list is left unset and is encoded
// as an empty array.
Result<std::vector<models::ReviewResponse>> Client::GetPendingReviews() {
  std::shared_lock lock(loginLock);
  models::ReviewRequest query;
  query.StartIndex = 0;
  query.Status = "Pending";
  return callJSON<std::vector<models::ReviewResponse>>(
      jsonPost("/api/OrganizationValidatorSSL/GetSSLReviewableTransactions",
               models::EncodeJSON(query)),
      "pending reviews response is nil");
}

Result<void> Client::ApproveRequest(const std::string& reviewID, const std::string& reviewMessage,
                                    const std::string& reviewValue) {
  std::shared_lock lock(loginLock);
  // isValid is fixed to "true", so this call can only approve. The null decoder makes it
  // status-only: any status below 400 succeeds and the answer's body is not looked at.
  return exchange(formPost("/api/OrganizationValidatorSSL/UpdateReviews",
                           {
                               {"isValid", "true", "", ""},
                               {"informApplicant", "true", "", ""},
                               {"reviewId", reviewID, "", ""},
                               {"reviewMessage", reviewMessage, "", ""},
                               {"reviewValue", reviewValue, "", ""},
                           }),
                  "approve request response is nil", nullptr);
}

Result<std::vector<models::TransactionResponse>> Client::GetMyTransactions() {
  std::shared_lock lock(loginLock);
  // The body is empty, yet jsonPost still labels the request application/json.
  return callJSON<std::vector<models::TransactionResponse>>(
      jsonPost("/api/ServerCertificate/GetMyTransactions", ""), "my-transactions response is nil");
}

Result<models::CertificateResponse> Client::GetCertificate(const std::string& transactionID) {
  std::shared_lock lock(loginLock);
  // Building the body as a JSON value, not by joining strings, escapes quotes and backslashes in
  // the ID. The nested braces make an object with one member: {"id":"tx-9"}.
  http::Request request =
      jsonPost("/api/Certificate/GetCertificate", dumpJSON({{"id", transactionID}}));
  // The revocation code lets whoever holds it revoke the certificate: keep it out of traces.
  request.tracedSecretFields = {"revocationCode"};
  return callJSON<models::CertificateResponse>(std::move(request), "certificate response is nil");
}

Result<std::vector<models::Organization>> Client::GetOrganizations() {
  std::shared_lock lock(loginLock);
  return callJSON<std::vector<models::Organization>>(
      jsonPost("/api/OrganizationAdmin/GetOrganizations", ""), "organizations response is nil");
}

Result<void> Client::TriggerValidation(const std::string& organizationID,
                                       const std::string& usersEmail) {
  std::shared_lock lock(loginLock);
  // 3.2.2.4.7 is the DNS-change method of the CA/Browser Forum Baseline Requirements.
  const nlohmann::json body = {
      {"validationMethodName", "3.2.2.4.7"},
      {"whoisEmail", ""},
      {"organizationId", organizationID},
      {"usersEmail", usersEmail},
  };
  // nlohmann::json keeps its keys sorted, so they are sent in alphabetical order and not as listed
  // above. Success depends on the status alone, as in ApproveRequest.
  return exchange(jsonPost("/api/OrganizationAdmin/CreatePrevalidatedValidation", dumpJSON(body)),
                  "validation response is nil", nullptr);
}

}  // namespace zavrin::client
