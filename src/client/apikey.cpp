#include "client/apikey.h"

namespace zavrin::client {

CMv1EnterprisesAnswer ListCMv1Enterprises(const std::string& baseURL, const std::string& apiKey,
                                          bool debug) {
  (void)baseURL;
  (void)apiKey;
  (void)debug;
  return {Error("not implemented"), ""};
}

Result<std::string> CreateCMv1SmimeBulkZip(const std::string& baseURL, const std::string& apiKey,
                                           const std::string& organizationID, bool debug,
                                           SmimeBulkRequest request) {
  (void)baseURL;
  (void)apiKey;
  (void)organizationID;
  (void)debug;
  (void)request;
  return Error("not implemented");
}

}  // namespace zavrin::client
