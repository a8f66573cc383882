// The session-mode S/MIME bulk calls of an organisation administrator (entries listing, bulk
// upload of a CSV, the certificates of an entry) and the management calls of the S/MIME test
// hooks.
#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;
using Res = httplib::Response;

// Adds the role check to Authorize. Null means a 401 or 403 is already written and the handler
// must return without replying again. As with Authorize, ctx.mu has to be held.
const Account* authorizeAdmin(Context& ctx, const Incoming& in, Res& res) {
  const Account* account = Authorize(ctx, in, res);
  if (account != nullptr && !account->HasRole(kRoleAdmin)) {
    ReplyProblem(res, 403, std::string("the account lacks the role ") + kRoleAdmin);
    return nullptr;
  }
  return account;
}

bool isJson(const Incoming& in) {
  return in.Header("Content-Type").find("application/json") != std::string::npos;
}

// Fields that the sandbox does not model get fixed values. A PKCS#12 exists only if the issued
// certificate came with one; without it the field is null, not an empty text.
json certificateJson(const BulkEntry& entry, const BulkCertificate& c) {
  const bool generated = !c.issued.pkcs12_der.empty();
  return {{"id", c.id},
          {"bulkCertificatesEntryId", entry.id},
          {"statusName", "Issued"},
          {"friendlyName", c.row.friendly_name},
          {"duration", 1},
          {"customTags", nullptr},
          {"revocationMessage", ""},
          {"pkcs12", generated ? json(Base64(c.issued.pkcs12_der)) : json(nullptr)},
          {"issuedAt", c.issued_at},
          {"validFrom", c.issued.not_before},
          {"validTo", c.issued.not_after},
          {"revocationCode", c.revocation_code},
          {"isRevoked", false},
          {"revokedAt", nullptr},
          {"commonName", c.row.email},
          {"organizationUnit1", ""},
          {"organizationUnit2", ""},
          {"organizationUnit3", ""},
          {"keySpec", c.issued.key_alg == "EC" ? "P-256" : "2048"},
          {"keyAlg", c.issued.key_alg},
          {"serial", c.issued.serial_hex},
          {"certificate", c.issued.leaf_pem},
          {"notes", nullptr},
          {"revokedByEmail", nullptr},
          {"pkcs7", Base64(c.issued.pkcs7_der)}};
}

// The owner is the administrator's email, which the listing and lookup below compare to decide who
// may see the entry.
BulkEntry newEntry(const Account& admin, const std::string& group) {
  return BulkEntry{RandomUuid(), admin.email, group, NowText(), {}};
}

void listEntries(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* admin = authorizeAdmin(ctx, in, res);
  if (admin == nullptr) return;
  // A body is optional here, so the content type matters only when there is one.
  if (!in.body.empty() && !isJson(in)) return ReplyProblem(res, 415, "expected application/json");
  json out = json::array();
  for (const BulkEntry& e : ctx.store.smime.entries) {
    // Other administrators' entries are skipped silently. Emails are compared without regard to
    // case.
    if (ToLower(e.owner) != ToLower(admin->email)) continue;
    // userEmail comes from the first CSV row alone, however many rows the upload had, and is empty
    // for an entry without certificates.
    out.push_back({{"id", e.id},
                   {"entityId", e.group_id},
                   {"createdAt", e.created_at},
                   {"customTags", ""},
                   {"userEmail", e.certificates.empty() ? "" : e.certificates.front().row.email}});
  }
  ReplyJson(res, 200, out);
}

// Checks the form, the group and the whole CSV before issuing anything, then stores one entry
// holding one certificate for each row.
void createBulk(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* admin = authorizeAdmin(ctx, in, res);
  if (admin == nullptr) return;
  if (!in.is_multipart) return ReplyProblem(res, 415, "expected multipart/form-data");
  const MultipartPart* group = in.Field("groupId");
  const MultipartPart* csv = in.Field("csv");
  // A part with a filename is a file upload, even if its content would do as a group id.
  if (group == nullptr || group->filename) return ReplyProblem(res, 400, "groupId must be a plain field");
  // Comparing with an engaged optional makes a part without a filename fail as well as one with
  // another name.
  if (csv == nullptr || csv->filename != std::optional<std::string>("bulk.csv") ||
      csv->content_type != "text/csv")
    return ReplyProblem(res, 400, "csv must be the file bulk.csv of type text/csv");
  if (!admin->InOrganization(group->value))
    return ReplyProblem(res, 403, "the group is not one of the account's organisations");
  auto rows = ParseBulkCsv(csv->value);
  if (!rows.ok()) return ReplyProblem(res, 400, rows.error().message());

  // The entry stays local until all rows are issued. If the third of five rows fails, the two
  // certificates already made are dropped with it, the store is unchanged and the hook below is
  // not used up.
  BulkEntry entry = newEntry(*admin, group->value);
  for (const BulkRow& row : rows.value()) {
    auto issued = IssueSmime(*ctx.pki, row);
    if (!issued.ok()) return ReplyProblem(res, 400, issued.error().message());
    entry.certificates.push_back(
        BulkCertificate{RandomUuid(), row, std::move(issued.value()), RandomHex(8), NowText()});
  }
  // Hook: entries that "someone else" creates while this upload is handled.
  SmimeHooks& hooks = ctx.store.smime.hooks;
  // Counts down the stored hook itself, so a single upload uses it up. With extra_entries at 2,
  // two extra entries are stored before the real one, three in all, and the next upload adds only
  // its own.
  for (; hooks.extra_entries > 0; --hooks.extra_entries) {
    BulkEntry extra = newEntry(*admin, group->value);
    extra.certificates = entry.certificates;
    // The copies get ids of their own but share the issued data, serial numbers included, so a
    // client cannot tell the entries apart by their certificates.
    for (BulkCertificate& c : extra.certificates) c.id = RandomUuid();
    ctx.store.smime.entries.push_back(std::move(extra));
  }
  // Copied first, because the next line moves the entry away and the reply still needs its id.
  const std::string id = entry.id;
  ctx.store.smime.entries.push_back(std::move(entry));
  ReplyJson(res, 200, {{"bulkCertificatesEntryId", id}, {"count", rows->size()}});
}

void certificatesOfEntry(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* admin = authorizeAdmin(ctx, in, res);
  if (admin == nullptr) return;
  if (!isJson(in)) return ReplyProblem(res, 415, "expected application/json");
  json body = ParseJson(in.body);
  // These tests must come before the loop, where get would throw on an id that is not text.
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
    return ReplyProblem(res, 400, "body must be {\"id\": text}");
  for (const BulkEntry& e : ctx.store.smime.entries) {
    if (e.id != body["id"].get<std::string>()) continue;
    // Leaves the loop to reach the 404 below, so an entry of another administrator gets the same
    // answer as an id that does not exist.
    if (ToLower(e.owner) != ToLower(admin->email)) break;
    json out = json::array();
    for (const BulkCertificate& c : e.certificates) out.push_back(certificateJson(e, c));
    return ReplyJson(res, 200, out);
  }
  ReplyProblem(res, 404, "no bulk entry with that id");
}

}  // namespace

// The paths are matched exactly by the dispatcher, and all three calls are POST, the listing
// included.
void AddSmimeRoutes(Routes& routes) {
  routes["POST /api/OrganizationAdmin/GetBulkCertificateEntries"] = listEntries;
  routes["POST /api/OrganizationAdmin/CreateBulkCertificatesSMIME"] = createBulk;
  routes["POST /api/OrganizationAdmin/GetBulkCertificatesOfAnEntry"] = certificatesOfEntry;
}

void InstallSmimeManagement(httplib::Server& server, Context& ctx) {
  // {"archive": [members] or null, "extra_entries": n}: keys left out keep their value.
  server.Post("/smime/hooks", [&ctx](const httplib::Request& req, Res& res) {
    json doc = ParseJson(req.body);
    if (!doc.is_object()) return ReplyJson(res, 400, {{"error", "hooks must be a JSON object"}});
    // Null skips the layout check because it is a request of its own: it removes a layout set
    // earlier.
    if (doc.contains("archive") && !doc["archive"].is_null()) {
      auto checked = CheckArchiveLayout(doc["archive"]);
      if (!checked.ok()) return ReplyJson(res, 400, {{"error", checked.error().message()}});
    }
    // The type test has to stand first, since get would throw on a text. 0 and 100 are both
    // accepted, while 2.5 is refused for not being an integer.
    if (doc.contains("extra_entries") &&
        !(doc["extra_entries"].is_number_integer() && doc["extra_entries"].get<int>() >= 0 &&
          doc["extra_entries"].get<int>() <= 100))
      return ReplyJson(res, 400, {{"error", "extra_entries must be an integer from 0 to 100"}});
    std::lock_guard<std::mutex> lock(ctx.mu);
    SmimeHooks& hooks = ctx.store.smime.hooks;
    // Testing contains again keeps a missing key apart from null: missing keeps the present
    // layout, null clears it.
    if (doc.contains("archive")) {
      hooks.archive = doc["archive"].is_null() ? std::nullopt : std::optional<json>(doc["archive"]);
    }
    if (doc.contains("extra_entries")) hooks.extra_entries = doc["extra_entries"].get<int>();
    // Answers with the hooks now in force, so a key that was left out shows its kept value.
    ReplyJson(res, 200, {{"archive", hooks.archive ? *hooks.archive : json(nullptr)},
                         {"extra_entries", hooks.extra_entries}});
  });
  server.Delete("/smime/hooks", [&ctx](const httplib::Request&, Res& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    // Assigning a default value drops the archive layout and any extra entries not yet used; bulk
    // entries already stored stay.
    ctx.store.smime.hooks = {};
    ReplyJson(res, 200, {{"archive", nullptr}, {"extra_entries", 0}});
  });
  // The bulk entries with what each row of their CSV held (the pickup password only as set
  // or not).
  server.Get("/smime/entries", [&ctx](const httplib::Request&, Res& res) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    json out = json::array();
    for (const BulkEntry& e : ctx.store.smime.entries) {
      json certs = json::array();
      for (const BulkCertificate& c : e.certificates) {
        // These are the values parsed from the CSV row, so a test can check what the client sent
        // against the certificate issued for it.
        certs.push_back({{"id", c.id},
                         {"friendlyName", c.row.friendly_name},
                         {"email", c.row.email},
                         {"email2", c.row.email2},
                         {"email3", c.row.email3},
                         {"givenName", c.row.given_name},
                         {"surname", c.row.surname},
                         {"pickupPasswordSet", !c.row.pickup_password.empty()},
                         {"certType", c.row.cert_type},
                         {"csr", c.row.csr},
                         {"certificate", c.issued.leaf_pem}});
      }
      out.push_back({{"id", e.id}, {"owner", e.owner}, {"groupId", e.group_id},
                     {"createdAt", e.created_at}, {"certificates", certs}});
    }
    ReplyJson(res, 200, out);
  });
}

}  // namespace zavrin::sandbox
