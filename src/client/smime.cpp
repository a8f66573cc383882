// The session-mode S/MIME bulk calls of a Client. The CA's bulk upload answers nothing useful,
// so the request finds the entry it created by listing the entries before and after it.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/bulk_upload.h"
#include "client/call.h"
#include "client/client.h"
#include "log/log.h"
#include "models/models.h"

namespace zavrin::client {
namespace {

// The entry answer carries the revocation code (which lets anyone who reads it revoke the
// certificate) and the PKCS#12 key file: keep both out of traces.
const std::vector<std::string> kEntrySecrets = {"revocationCode", "pkcs12"};

}  // namespace

// The new entry is the one ID in the second listing that the first lacks, so the locks are held
// across all four calls. Entries that something other than this client creates between the
// listings count as new too, and more than one ends in an error instead of a guess. An error after
// the upload does not undo it, so calling again uploads the rows again.
Result<models::SmimeBulkResponse> Client::RequestSmimeBulkCertificates(const std::string& groupId,
                                                                       SmimeBulkRequest request) {
  // Rendering comes first so that a refused row returns before a lock is taken or a request is
  // sent.
  Result<std::string> csv = RenderBulkCSV(request);
  if (!csv) return std::move(csv).error();
  log::RegisterSecret(request.PickupPassword);

  // bulkLock first: a second bulk request on this client waits without holding loginLock.
  std::unique_lock bulk(bulkLock);
  // The helpers ending in Locked rely on this lock. Calling the public getters here instead would
  // lock loginLock a second time on the same thread.
  std::shared_lock session(loginLock);

  auto before = listBulkEntriesLocked();
  if (!before) return std::move(before).error();

  http::Request upload;
  upload.method = "POST";
  upload.url = baseURL + "/api/OrganizationAdmin/CreateBulkCertificatesSMIME";
  upload.headers.push_back({"Content-Type", "multipart/form-data"});
  setBulkUpload(upload, "groupId", groupId, "csv", *csv, request);
  if (!client) return Error("bulk smime certificate request response is nil");
  auto sent = client->Do(upload);
  if (!sent) return std::move(sent).error();
  if (sent->status == 0) return Error("bulk smime certificate request response is nil");
  // Only the status decides whether the upload worked; the body of a successful answer is not
  // parsed.
  if (sent->status >= 400) {
    return MakeError(UnexpectedResponseCodeError{static_cast<int>(sent->status), sent->body});
  }

  auto after = listBulkEntriesLocked();
  if (!after) return std::move(after).error();

  std::unordered_set<std::string> known;
  for (const auto& e : *before) known.insert(e.ID);
  // Points into *after, which must therefore stay alive and unchanged until the entry has been
  // fetched.
  const models::BulkCertificateListEntry* fresh = nullptr;
  size_t count = 0;
  for (const auto& e : *after) {
    // Entries that vanished and the order of the list do not matter: A, B followed by C, B gives a
    // count of 1. An ID listed twice counts twice, so A followed by A, C, C gives 2 and fails.
    if (known.count(e.ID) != 0) continue;
    ++count;
    fresh = &e;
  }
  if (count != 1) return Error("unexpected number of new entries");

  auto entry = singleBulkEntryLocked(fresh->ID);
  if (!entry) return std::move(entry).error();
  models::SmimeBulkResponse out;
  out.TransactionID = entry->ID;
  out.Certificate = entry->Certificate;
  out.Pkcs7 = entry->Pkcs7;
  // A null or any other JSON type leaves Pkcs12 empty instead of failing the request.
  if (entry->Pkcs12.is_string()) out.Pkcs12 = entry->Pkcs12.get<std::string>();
  return out;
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

// Takes no lock itself: the caller must already hold loginLock.
Result<std::vector<models::BulkCertificateListEntry>> Client::listBulkEntriesLocked() {
  return callJSON<std::vector<models::BulkCertificateListEntry>>(
      jsonPost("/api/OrganizationAdmin/GetBulkCertificateEntries", ""),
      "bulk smime certificates entries response is nil");
}

Result<models::BulkCertificateEntry> Client::singleBulkEntryLocked(const std::string& id) {
  const nlohmann::json body = {{"id", id}};
  // With the replace handler, an id that is not valid UTF-8 is sent with replacement characters;
  // the default handler would make dump throw.
  http::Request request = jsonPost("/api/OrganizationAdmin/GetBulkCertificatesOfAnEntry",
                                   body.dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace));
  request.tracedSecretFields = kEntrySecrets;
  auto list = callJSON<std::vector<models::BulkCertificateEntry>>(
      std::move(request), "bulk smime certificates entry response is nil");
  if (!list) return std::move(list).error();
  if (list->empty()) return Error("no certificate found");
  if (list->size() > 1) return Error("multiple certificates found");
  return std::move(list->front());
}

}  // namespace zavrin::client
