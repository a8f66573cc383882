// The enterprise API calls made with an API key (no login): the enterprises an API key may act
// for, and one S/MIME certificate request answered by a ZIP archive. Each call builds its own
// HTTP handle and keeps nothing, so any number may run at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "client/bulk_csv.h"
#include "models/models.h"

namespace zavrin::client {

using CMv1Enterprise = models::CMv1Enterprise;

// What ListCMv1Enterprises returns: the list or the error, and the raw response body whenever
// a response came back (also on failure, so that the caller can show the CA's words).
struct CMv1EnterprisesAnswer {
  Result<std::vector<CMv1Enterprise>> enterprises{std::vector<CMv1Enterprise>{}};
  std::string body;
};

// GET baseURL + "/cm/v1/admin/enterprises" with the X-API-Key header (masked in the trace that
// `debug` switches on). Errors: "api key is required" (blank key, nothing sent), the sending
// error, "enterprises response is nil", UnexpectedResponseCodeError (status >= 400),
// UnexpectedResponseContentTypeError (no application/json in any case), "failed to parse
// enterprises response json: ...", "unexpected enterprises response: expected json array".
[[nodiscard]] CMv1EnterprisesAnswer ListCMv1Enterprises(const std::string& baseURL,
                                                        const std::string& apiKey, bool debug);

// POST baseURL + "/cm/v1/bulk/create/smime" with the parts "Value" (organizationID) and "File"
// (the bulk CSV as bulk.csv, text/csv); returns the answer's body unchanged as the archive.
// Errors: "api key is required", "organization id is required", "invalid certificate type"
// (nothing sent for these three), the sending error, "bulk smime response is nil",
// UnexpectedResponseCodeError, UnexpectedResponseContentTypeError for a JSON answer; for these
// two, when the body is empty, a plain error of the same text (there is no body to show).
[[nodiscard]] Result<std::string> CreateCMv1SmimeBulkZip(const std::string& baseURL,
                                                         const std::string& apiKey,
                                                         const std::string& organizationID,
                                                         bool debug, SmimeBulkRequest request);

}  // namespace zavrin::client
