// The session-mode S/MIME bulk calls of a Client.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/call.h"
#include "client/client.h"
#include "models/models.h"

namespace zavrin::client {

Result<models::SmimeBulkResponse> Client::RequestSmimeBulkCertificates(const std::string& groupId,
                                                                       SmimeBulkRequest request) {
  (void)groupId;
  (void)request;
  return Error("not implemented");
}

Result<std::vector<models::BulkCertificateListEntry>> Client::GetSmimeBulkCertificateEntries() {
  std::shared_lock lock(loginLock);
  return listBulkEntriesLocked();
}

Result<models::BulkCertificateEntry> Client::GetSingleSmimeBulkCertificateEntry(
    const std::string& id) {
  std::shared_lock lock(loginLock);
  return singleBulkEntryLocked(id);
}

Result<std::vector<models::BulkCertificateListEntry>> Client::listBulkEntriesLocked() {
  return Error("not implemented");
}

Result<models::BulkCertificateEntry> Client::singleBulkEntryLocked(const std::string& id) {
  (void)id;
  return Error("not implemented");
}

}  // namespace zavrin::client
