// The CA API client: a logged-in session-mode account (Client), the errors through which every
// call reports an unwanted answer, and the server-certificate and organisation calls.
// A Client may be used from several threads at once: calls hold loginLock shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "client/bulk_csv.h"
#include "http/http.h"

namespace zavrin::models {
struct OrganizationResponse;
struct CertificateRequestResponse;
struct ReviewResponse;
struct TransactionResponse;
struct CertificateResponse;
struct Organization;
struct BulkCertificateListEntry;
struct BulkCertificateEntry;
struct SmimeBulkResponse;
}  // namespace zavrin::models

namespace zavrin::client {

// The CA answered with a status of 400 or more. Carried as the detail of an Error.
struct UnexpectedResponseCodeError {
  int Code = 0;
  std::string Body;
  // "unexpected response status code %d: %s"
  std::string Message() const;
};

// A JSON answer was expected and the Content-Type did not contain application/json.
struct UnexpectedResponseContentTypeError {
  std::string ContentType;
  std::string Body;
  // "unexpected response content type: %s (find request body in this errors `body` field)"
  std::string Message() const;
};

// Errors whose message is the detail's Message() and whose detail is the value itself.
Error MakeError(UnexpectedResponseCodeError e);
Error MakeError(UnexpectedResponseContentTypeError e);

// The CA API base URL of an environment name: "devel", "staging", anything else production
// (exact, case-sensitive). ZAVRIN_BASE_URL, when set and not empty, replaces all three; an
// override that CheckBaseURL refuses gives the empty text, on which every request fails.
std::string BaseURL(std::string_view environment);

// Checks ZAVRIN_BASE_URL when it is set and not empty: an https URL, or an http URL whose host is
// a loopback address (localhost, 127.0.0.0/8, ::1). Another host over http, another scheme, or
// a text that is not a URL fails with a message naming the variable, its value and https.
[[nodiscard]] Result<void> CheckBaseURL();

// The environment names the CA has: "production", "staging" and "devel", exactly. Any other name
// fails with a message that quotes it and lists the three, so that a misspelt staging run never
// reaches production. Defined here, as it needs nothing of the client: every command checks
// the name in the executable, before any plugin is loaded (src/cmd/plugins.h).
[[nodiscard]] inline Result<void> CheckEnvironment(std::string_view environment) {
  for (std::string_view known : {"production", "staging", "devel"}) {
    if (environment == known) return Ok{};
  }
  return Error("unknown environment \"" + std::string(environment) +
               "\": use production, staging or devel");
}

class Client;
using ClientOption = std::function<void(Client&)>;
ClientOption WithEnvironment(std::string environment);
ClientOption WithDebug(bool on);
ClientOption WithRetry(int count);

// Logs in at once (with TOTP when totpSeed is not empty) and returns the logged-in client.
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(const std::string& user,
                                                        const std::string& password,
                                                        const std::string& totpSeed,
                                                        const std::vector<ClientOption>& options = {});

// A parsed PKCS#10 request: what callers use of it.
struct CertificateRequest {
  std::string der;                    // DER encoding of the request
  std::vector<std::string> dnsNames;  // subjectAltName DNS names, in order
  std::string commonName;             // subject CN, empty when none
};

// Checks a PEM CSR: first PEM block only, type "CERTIFICATE REQUEST", signature verified.
[[nodiscard]] Result<CertificateRequest> ParseCSR(std::string_view pem);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Server-certificate and organisation calls. Each holds loginLock shared for its whole run.
  [[nodiscard]] Result<std::vector<models::OrganizationResponse>> CheckMatchingOrganization(
      const std::vector<std::string>& domains);
  [[nodiscard]] Result<models::CertificateRequestResponse> RequestCertificate(
      const std::vector<std::string>& domains, const std::string& csr,
      const std::string& transactionType, const models::OrganizationResponse& organization);
  [[nodiscard]] Result<std::vector<models::ReviewResponse>> GetPendingReviews();
  [[nodiscard]] Result<void> ApproveRequest(const std::string& reviewID,
                                            const std::string& reviewMessage,
                                            const std::string& reviewValue);
  [[nodiscard]] Result<std::vector<models::TransactionResponse>> GetMyTransactions();
  [[nodiscard]] Result<models::CertificateResponse> GetCertificate(const std::string& transactionID);
  [[nodiscard]] Result<std::vector<models::Organization>> GetOrganizations();
  [[nodiscard]] Result<void> TriggerValidation(const std::string& organizationID,
                                               const std::string& usersEmail);

  // S/MIME bulk calls. RequestSmimeBulkCertificates renders the bulk CSV (failing with
  // "invalid certificate type" before any lock or request), then holds bulkLock exclusively
  // and loginLock shared for its whole run: lists the entries, uploads the CSV under groupId,
  // lists again and fetches the one new entry ("unexpected number of new entries" unless
  // exactly one). The two listing calls hold loginLock shared when called directly.
  [[nodiscard]] Result<models::SmimeBulkResponse> RequestSmimeBulkCertificates(
      const std::string& groupId, SmimeBulkRequest request);
  [[nodiscard]] Result<std::vector<models::BulkCertificateListEntry>>
  GetSmimeBulkCertificateEntries();
  // Fails with "no certificate found" for an empty answer, "multiple certificates found" for
  // more than one element.
  [[nodiscard]] Result<models::BulkCertificateEntry> GetSingleSmimeBulkCertificateEntry(
      const std::string& id);

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const std::string&, const std::string&,
                                                   const std::string&,
                                                   const std::vector<ClientOption>&);
  friend ClientOption WithEnvironment(std::string);
  friend ClientOption WithDebug(bool);
  friend ClientOption WithRetry(int);
  friend struct ClientTestPeer;  // unit tests reach the session internals through it

  Client();

  [[nodiscard]] Result<void> prepareClient(const std::string& user, const std::string& password,
                                           const std::string& totpSeed, bool force);
  [[nodiscard]] Result<void> login(const std::string& user, const std::string& password);
  [[nodiscard]] Result<void> loginTotp(const std::string& user, const std::string& password,
                                       const std::string& totpSeed);

  // The common request and response handling of every session call. Sends `request` (its url
  // is a path; the base URL goes in front). No response: Error(nilMessage). With a decoder:
  // a 2xx answer whose content type is JSON (or absent) is parsed and handed to the decoder
  // (its error is returned as it stands), then status >= 400 gives UnexpectedResponseCodeError
  // with the body, then a Content-Type without "application/json" gives
  // UnexpectedResponseContentTypeError. Without a decoder (status-only calls): status >= 400
  // gives UnexpectedResponseCodeError with an empty body, anything else succeeds.
  // REQUIRES: loginLock held shared.
  using Decoder = std::function<Result<void>(const nlohmann::json&)>;
  [[nodiscard]] Result<void> exchange(http::Request request, std::string_view nilMessage,
                                      const Decoder& decoder);
  // exchange() handing the decoder the answer's text instead of a tree: it holds the text to
  // the bounds and parses it itself (models::DecodeJSON), with the same errors.
  using TextDecoder = std::function<Result<void>(std::string_view)>;
  [[nodiscard]] Result<void> exchangeText(http::Request request, std::string_view nilMessage,
                                          const TextDecoder& decoder);
  // exchangeText() decoding the answer's text into T with models::DecodeJSON<T> (defined in
  // client/call.h).
  template <typename T>
  [[nodiscard]] Result<T> callJSON(http::Request request, std::string_view nilMessage);

  // The S/MIME listing and single-entry calls without taking the lock, for use inside
  // RequestSmimeBulkCertificates. REQUIRES: loginLock held shared.
  [[nodiscard]] Result<std::vector<models::BulkCertificateListEntry>> listBulkEntriesLocked();
  [[nodiscard]] Result<models::BulkCertificateEntry> singleBulkEntryLocked(const std::string& id);

  std::string baseURL;
  std::unique_ptr<http::Session> client;  // the session's HTTP client; none before the first login
  std::string currentToken;
  bool debug = false;
  std::string user;
  std::string password;
  std::string totp;
  bool retryEnabled = false;
  int retry = 0;
  bool requestTimeoutEnabled = false;
  std::chrono::milliseconds requestTimeout{0};
  std::chrono::nanoseconds refreshInterval{0};
  std::shared_mutex loginLock;
  std::shared_mutex bulkLock;
};

}  // namespace zavrin::client
