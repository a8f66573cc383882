// The enterprise calls made with an API key: the enterprises (organisations) of the key, and
// one S/MIME request per CSV answered with a ZIP archive.
#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;
using Res = httplib::Response;

// Errors of the API-key calls are a JSON object with the single key "message"; the
// server-certificate handlers answer theirs through ReplyProblem instead.
void replyMessage(Res& res, int status, const std::string& message) {
  ReplyJson(res, status, {{"message", message}});
}

// The key of the request, or nullptr after answering 401. REQUIRES: ctx.mu held.
const ApiKey* authorizeKey(Context& ctx, const Incoming& in, Res& res) {
  if (!in.HasHeader("X-API-Key")) {
    replyMessage(res, 401, "missing X-API-Key header");
    return nullptr;
  }
  const std::string given = in.Header("X-API-Key");
  // The result points into ctx.store.seed rather than to a copy, so both handlers take ctx.mu
  // first and keep it until they have replied.
  for (const ApiKey& k : ctx.store.seed.api_keys)
    if (k.key == given) return &k;
  replyMessage(res, 401, "invalid API key");
  return nullptr;
}

void enterprises(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const ApiKey* key = authorizeKey(ctx, in, res);
  if (key == nullptr) return;
  json out = json::array();
  for (const std::string& id : key->organizations) {
    // An id that names no organisation is still listed, with empty name and country, so the answer
    // has exactly one record per id of the key.
    const Organisation* o = ctx.store.FindOrganisation(id);
    out.push_back({{"organizationId", id},
                   {"name", o != nullptr ? o->name : ""},
                   {"country", o != nullptr ? o->country : ""}});
  }
  ReplyJson(res, 200, out);
}

// Runs from the cheapest check to the dearest: key, form, organisation, CSV, then issuing and
// packing. Each failure replies and returns at once, so a certificate is issued only for a request
// that passed the checks before it.
void createSmime(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const ApiKey* key = authorizeKey(ctx, in, res);
  if (key == nullptr) return;
  if (!in.is_multipart) return replyMessage(res, 415, "expected multipart/form-data");
  const MultipartPart* value = in.Field("Value");
  const MultipartPart* file = in.Field("File");
  // A part that carries a file name is an upload, which is refused here even if its content is a
  // valid organisation id.
  if (value == nullptr || value->filename) return replyMessage(res, 400, "Value must be a plain field");
  // Comparing with an optional also refuses a part that has no file name at all, since an empty
  // optional equals no string.
  if (file == nullptr || file->filename != std::optional<std::string>("bulk.csv") ||
      file->content_type != "text/csv")
    return replyMessage(res, 400, "File must be the file bulk.csv of type text/csv");
  if (std::find(key->organizations.begin(), key->organizations.end(), value->value) ==
      key->organizations.end())
    return replyMessage(res, 403, "the API key may not act for organization " + value->value);
  auto rows = ParseBulkCsv(file->value);
  if (!rows.ok()) return replyMessage(res, 400, rows.error().message());
  // Refuses a CSV without records as well as one with several, which front() below relies on.
  if (rows->size() != 1) return replyMessage(res, 400, "one data record per request");
  const BulkRow& row = rows->front();
  auto issued = IssueSmime(*ctx.pki, row);
  // A row that cannot be issued counts as the client's mistake (400); a failure to build the
  // archive counts as the server's (500).
  if (!issued.ok()) return replyMessage(res, 400, issued.error().message());
  auto archive = BuildSmimeArchive(ctx.store.smime.hooks.archive, issued.value(), row);
  if (!archive.ok()) return replyMessage(res, 500, archive.error().message());
  ReplyRaw(res, 200, archive.value(), std::string("application/zip"));
}

}  // namespace

void AddApiKeyRoutes(Routes& routes) {
  routes["GET /cm/v1/admin/enterprises"] = enterprises;
  routes["POST /cm/v1/bulk/create/smime"] = createSmime;
}

}  // namespace zavrin::sandbox
