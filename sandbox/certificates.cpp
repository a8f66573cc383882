// Server-certificate, review and organisation calls of the API. Each handler authorises the
// caller, checks its input strictly (what a careless client would get wrong answers 400) and
// answers with the CA's JSON records.
#include <algorithm>

#include "context.h"

namespace zavrin::sandbox {
namespace {

using nlohmann::json;
using Res = httplib::Response;

// Looks for the type anywhere in the header so that "application/json; charset=utf-8" passes too.
// The comparison is case-sensitive.
bool isJson(const Incoming& in) { return in.Header("Content-Type").find("application/json") != std::string::npos; }

// A JSON body; an empty body counts as null. Answers 415/400 and returns nullopt when it is
// not JSON.
std::optional<json> jsonBody(const Incoming& in, Res& res) {
  // Comes before the Content-Type test, so a call without a body needs no type. Callers that
  // require an object then refuse the null themselves.
  if (in.body.empty()) return json(nullptr);
  if (!isJson(in)) {
    ReplyProblem(res, 415, "expected Content-Type application/json");
    return std::nullopt;
  }
  json body = ParseJson(in.body);
  if (body.is_discarded()) {
    ReplyProblem(res, 400, "request body is not JSON or nests too deeply");
    return std::nullopt;
  }
  return body;
}

// A list of {"domain": text} objects, or null for no domains.
std::optional<std::vector<std::string>> domainList(const json& j) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return std::nullopt;
  for (const json& d : j) {
    // Strict on purpose: exactly one key per object, so {"domain": "a.example", "x": 1} spoils the
    // whole list. One bad element gives nullopt, which callers must keep apart from the empty list
    // that null gives.
    if (!d.is_object() || d.size() != 1 || !d.contains("domain") || !d["domain"].is_string())
      return std::nullopt;
    out.push_back(d["domain"].get<std::string>());
  }
  return out;
}

// The text a client must send as organizationDN in an OV request; requestServerCertificate
// compares it byte for byte. Empty parts keep their label, so an organisation without a state
// yields "&ST:&L:..." here, while subjectDn drops the part.
std::string organisationDn(const Organisation& o) {
  return "OrganizationId:" + o.id + "&C:" + o.country + "&ST:" + o.state + "&L:" + o.locality +
         "&O:" + o.name;
}

// The display form, with empty state and locality left out: country GR and name Acme alone give
// "C=GR, O=Acme". Country and name are written even when empty.
std::string subjectDn(const Organisation& o) {
  std::string dn = "C=" + o.country;
  if (!o.state.empty()) dn += ", ST=" + o.state;
  if (!o.locality.empty()) dn += ", L=" + o.locality;
  return dn + ", O=" + o.name;
}

// True for an empty list, so callers must deal with that case first: checkMatchingOrganization
// answers with no matches and requestServerCertificate refuses the request.
bool ownsAll(const Organisation& o, const std::vector<std::string>& domains) {
  return std::all_of(domains.begin(), domains.end(), [&](const std::string& d) { return o.OwnsDomain(d); });
}

// Ignores case, so "pending" and "Pending" both count; the tests for "Approved" elsewhere compare
// exactly.
bool isPending(const std::string& status) { return ToLower(status) == "pending"; }

// Separates with a comma and a space, and gives an empty text for an empty list. It feeds the
// review text and the name lists of getCertificate.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

json domainsJson(const std::vector<std::string>& domains) {
  json out = json::array();
  for (const std::string& d : domains) out.push_back({{"fqdn", d}, {"includesWWW", false}, {"validations", json::array()}});
  return out;
}

// One record per organisation, as checkMatchingOrganization returns it. The localized fields
// repeat the plain ones, and groupDomains lists the names of all its domains, not just those the
// client asked about.
json organisationResponse(const Organisation& o) {
  json group = json::array();
  for (const SeedDomain& d : o.domains) group.push_back(d.name);
  return {{"id", o.id},
          {"organizationName", o.name},
          {"organizationUnitName", o.unit},
          {"state", o.state},
          {"locality", o.locality},
          {"country", o.country},
          {"dn", subjectDn(o)},
          {"organizationNameLocalized", o.name},
          {"organizationUnitNameLocalized", o.unit},
          {"stateLocalized", o.state},
          {"localityLocalized", o.locality},
          {"organizationIdentifier", o.identifier},
          {"isBaseDomain", true},
          {"jurisdictionCountry", ""},
          {"jurisdictionState", ""},
          {"jurisdictionLocality", ""},
          {"businessCategory", ""},
          {"serial", ""},
          {"groupDomains", group}};
}

std::string transactionTypeName(const std::string& type) { return "SSL/TLS " + type + " Certificate"; }

// Joins one review with its transaction, so a transaction with two reviews appears as two records
// sharing a transactionId. The shape differs from transactionResponse: organization and user are
// plain texts here but objects there, and several unset fields are "" here but null there.
json reviewResponse(const Store& store, const Transaction& t, const Review& r) {
  const Organisation* org = store.FindOrganisation(t.organization_id);
  json entries = json::array();
  // The reviewId and reviewValue of an entry are what the client has to send back to
  // updateReviews, so both must leave here unaltered.
  for (const ReviewEntry& e : r.entries)
    entries.push_back({{"reviewId", e.review_id},
                       {"isValidated", false},
                       {"isReviewed", e.reviewed},
                       {"createdAt", e.created_at},
                       {"userUpdatedAt", e.created_at},
                       {"reviewedAt", e.reviewed_at},
                       {"reviewValue", e.review_value},
                       {"validatorReviewGetDTOs", json::array()}});
  return {{"transactionId", t.id},
          {"chainedTransactionId", nullptr},
          {"transactionTypeName", transactionTypeName(t.transaction_type)},
          {"transactionStatus", t.status},
          {"transactionStatusMessage", ""},
          {"notes", nullptr},
          {"organization", org != nullptr ? org->name : ""},
          {"purchaseDuration", 1},
          {"additionalEmails", ""},
          {"userEmail", t.requester},
          {"user", t.requester},
          {"friendlyName", nullptr},
          {"reviewValue", ""},
          {"reviewMessage", ""},
          {"reviewedBy", nullptr},
          {"requestedAt", t.requested_at},
          {"reviewedAt", nullptr},
          {"dN", t.certificate.subject_dn},
          {"hasReview", true},
          {"canRenew", false},
          {"isRevoked", false},
          {"isPaid", true},
          {"isEidasValidated", nullptr},
          {"hasEidasValidation", nullptr},
          {"isHighRisk", t.high_risk},
          {"isShortTerm", false},
          {"isExpired", false},
          {"issuedAt", ""},
          {"certificateValidTo", nullptr},
          {"domains", domainsJson(t.domains)},
          {"validations", nullptr},
          {"chainedTransactions", nullptr},
          {"tokenType", nullptr},
          {"csrType", nullptr},
          {"acceptanceRetrievalAt", nullptr},
          {"reviewGetDTOs", entries},
          {"userDescription", ""},
          {"userOrganization", org != nullptr ? org->name : ""},
          {"transactionType", t.transaction_type},
          {"isPendingP12", nullptr}};
}

// The requester's view of a transaction. An organisation that cannot be found becomes null rather
// than an object with empty fields.
json transactionResponse(const Store& store, const Transaction& t) {
  const Organisation* org = store.FindOrganisation(t.organization_id);
  // Decides whether the issue date, review date and end of validity are filled or null. The
  // certificate already exists while the transaction is pending, so its end date must be held back
  // here until approval.
  bool issued = t.status == "Approved";
  return {{"transactionId", t.id},
          {"chainedTransactionId", nullptr},
          {"transactionTypeName", transactionTypeName(t.transaction_type)},
          {"transactionStatus", t.status},
          {"transactionStatusMessage", ""},
          {"notes", nullptr},
          {"organization", org != nullptr ? json{{"id", org->id}, {"name", org->name}} : json(nullptr)},
          {"purchaseDuration", 1},
          {"additionalEmails", ""},
          {"userEmail", t.requester},
          {"user", json{{"email", t.requester}}},
          {"friendlyName", nullptr},
          {"reviewValue", nullptr},
          {"reviewMessage", nullptr},
          {"reviewedBy", nullptr},
          {"requestedAt", t.requested_at},
          {"reviewedAt", issued ? json(t.approved_at) : json(nullptr)},
          {"dN", t.certificate.subject_dn},
          {"hasReview", true},
          {"canRenew", false},
          {"isRevoked", false},
          {"isPaid", true},
          {"isEidasValidated", nullptr},
          {"hasEidasValidation", nullptr},
          {"isHighRisk", t.high_risk},
          {"isShortTerm", false},
          {"isExpired", false},
          {"issuedAt", issued ? json(t.approved_at) : json(nullptr)},
          {"certificateValidTo", issued ? json(t.certificate.not_after) : json(nullptr)},
          {"domains", domainsJson(t.domains)},
          {"validations", nullptr},
          {"chainedTransactions", json::array()},
          {"tokenType", nullptr},
          {"csrType", "Manual"},
          {"acceptanceRetrievalAt", nullptr},
          {"reviewGetDTOs", nullptr},
          {"userDescription", nullptr},
          {"userOrganization", nullptr},
          {"transactionType", t.transaction_type},
          {"isPendingP12", false}};
}

// A null role admits any account that Authorize accepts. On a null result the handler must return
// without writing to res again, because the refusal has been answered. The handlers call this with
// ctx.mu held.
const Account* authorizeRole(Context& ctx, const Incoming& in, Res& res, const char* role) {
  const Account* account = Authorize(ctx, in, res);
  if (account != nullptr && role != nullptr && !account->HasRole(role)) {
    ReplyProblem(res, 403, std::string("the account lacks the role ") + role);
    return nullptr;
  }
  return account;
}

void checkMatchingOrganization(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, nullptr);
  if (account == nullptr) return;
  auto body = jsonBody(in, res);
  if (!body) return;
  auto domains = domainList(*body);
  if (!domains) return ReplyProblem(res, 400, "body must be an array of {\"domain\": text} or null");
  json out = json::array();
  // An empty list gets an empty answer; without this test ownsAll would accept every organisation
  // for it. The fault switch produces the same empty answer for domains that do match.
  if (!domains->empty() && !ctx.faults.switches().no_matching_organization) {
    for (const std::string& id : account->organizations) {
      const Organisation* org = ctx.store.FindOrganisation(id);
      // One organisation must own the whole list. If one owns a.example and another b.example,
      // asking for both together matches neither.
      if (org != nullptr && ownsAll(*org, *domains)) out.push_back(organisationResponse(*org));
    }
  }
  ReplyJson(res, 200, out);
}

// A missing field and an empty one both read as "", so handlers call missingField first where the
// difference matters.
std::string field(const Incoming& in, const char* name) {
  const MultipartPart* p = in.Field(name);
  return p == nullptr ? "" : p->value;
}

// Names the first absent field in the order given, or "" when all are present. A field that is
// present but empty does not count as missing.
std::string missingField(const Incoming& in, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (in.Field(n) == nullptr) return n;
  return "";
}

// Checks the whole form, then ownership, then issues the certificate, and only afterwards touches
// the store. A refused request therefore leaves neither a transaction nor a review behind. The
// certificate is made at once and kept in the transaction; approval later only releases it.
void requestServerCertificate(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, kRoleRequester);
  if (account == nullptr) return;
  if (!in.is_multipart) return ReplyProblem(res, 415, "expected multipart/form-data");
  std::string missing = missingField(in, {"isManualCsr", "consentSameKey", "duration", "domains",
                                          "domainsString", "csr", "transactionType"});
  if (!missing.empty()) return ReplyProblem(res, 400, "missing form field " + missing);
  if (field(in, "isManualCsr") != "true") return ReplyProblem(res, 400, "only manual CSRs are supported");
  if (field(in, "consentSameKey") != "true" && field(in, "consentSameKey") != "false")
    return ReplyProblem(res, 400, "consentSameKey must be true or false");
  const std::string duration = field(in, "duration");
  if (duration != "1" && duration != "2") return ReplyProblem(res, 400, "duration must be 1 or 2 (years)");

  json domains_json = ParseJson(field(in, "domains"));
  json domains_string_json = ParseJson(field(in, "domainsString"));
  auto domains = domainList(domains_json);
  // Text that is not JSON and JSON of the wrong shape get the same answer. A JSON null passes here
  // and is refused below as an empty list.
  if (domains_json.is_discarded() || !domains)
    return ReplyProblem(res, 400, "domains must be a JSON array of {\"domain\": text} or null");
  // Compares parsed values, so spacing may differ between the two fields, but the order of the
  // domains and their letter case may not.
  if (domains_string_json.is_discarded() || domains_string_json != domains_json)
    return ReplyProblem(res, 400, "domainsString must carry the same list as domains");
  // Needed before the ownership checks, since ownsAll holds for an empty list and any organisation
  // of the account would match.
  if (domains->empty()) return ReplyProblem(res, 400, "no domains requested");
  for (std::string& d : *domains) {
    // Lower-cased in place, so the ownership checks, the certificate and the stored transaction
    // all use the same spelling.
    d = ToLower(d);
    if (!IsDnsName(d)) return ReplyProblem(res, 400, "not a DNS name: " + d);
  }

  auto req = Pki::ParseRequest(field(in, "csr"));
  if (!req.ok()) return ReplyProblem(res, 400, req.error().message());

  const std::string type = field(in, "transactionType");
  if (type.empty()) return ReplyProblem(res, 400, "transactionType is empty");
  const Organisation* org = nullptr;
  // An OV request names its organisation itself; for any other non-empty type the organisation is
  // worked out from the domains.
  if (type == "OV") {
    const MultipartPart* dn = in.Field("organizationDN");
    if (dn == nullptr) return ReplyProblem(res, 400, "OV requests need organizationDN");
    for (const std::string& id : account->organizations) {
      const Organisation* o = ctx.store.FindOrganisation(id);
      // Only the account's own organisations are compared, so the exact text of someone else's
      // organisation is refused like an unknown one.
      if (o != nullptr && organisationDn(*o) == dn->value) org = o;
    }
    if (org == nullptr) return ReplyProblem(res, 400, "organizationDN names no organisation of the account");
    if (!ownsAll(*org, *domains)) return ReplyProblem(res, 403, "the organisation does not own every domain");
  } else {
    for (const std::string& id : account->organizations) {
      const Organisation* o = ctx.store.FindOrganisation(id);
      // The first organisation in the account's order that owns every domain wins. With domains
      // a.example and b.example, an earlier organisation that owns only a.example is passed over.
      if (o != nullptr && ownsAll(*o, *domains)) {
        org = o;
        break;
      }
    }
    if (org == nullptr) return ReplyProblem(res, 403, "no organisation of the account owns every domain");
  }

  SubjectOrganisation subject{org->country, org->state, org->locality, org->name};
  // Only OV passes the organisation for the subject; other types pass null. std::stoi cannot throw
  // here because duration was already limited to "1" or "2".
  auto issued = ctx.pki->Issue(req->get(), *domains, type == "OV" ? &subject : nullptr, std::stoi(duration));
  if (!issued.ok()) return ReplyProblem(res, 500, issued.error().message());

  const Switches& sw = ctx.faults.switches();
  Transaction t;
  t.id = RandomUuid();
  t.requester = account->email;
  t.organization_id = org->id;
  t.transaction_type = type;
  if (type == "OV") t.organization_dn = field(in, "organizationDN");
  t.domains = *domains;
  // With the high-risk switch on, the status comes from the switches and updateReviews never
  // changes it. Otherwise the transaction starts as "Pending" and moves to "Approved" or
  // "Rejected".
  t.status = sw.high_risk ? sw.high_risk_status : "Pending";
  t.high_risk = sw.high_risk;
  // Such a transaction still has its review stored and shows up in getMyTransactions;
  // getReviewable alone leaves it out.
  t.hidden_from_reviews = sw.omit_pending_review;
  t.requested_at = NowText();
  t.revocation_code = RandomHex(8);
  t.certificate = std::move(issued.value());

  // The true marks the review as one that approval waits for; the second review further down is
  // made with false.
  Review review{t.id, true, {}};
  // The switch sets how many entries the validator must answer. Three for a.example of Acme give
  // "Domain control: a.example", "Organization: Acme" and "Check 3".
  for (int i = 0; i < sw.review_entries; ++i) {
    std::string value = i == 0 ? "Domain control: " + joined(t.domains)
                        : i == 1 ? "Organization: " + org->name
                                 : "Check " + std::to_string(i + 1);
    ReviewEntry entry;
    entry.review_id = RandomUuid();
    entry.review_value = value;
    entry.created_at = t.requested_at;
    review.entries.push_back(std::move(entry));
  }
  ctx.store.reviews.push_back(std::move(review));
  if (sw.two_reviews) {
    // A second review of the same transaction, listed after the first; it does not gate
    // the approval, so a client that approves only the first review's entries succeeds.
    Review decoy{t.id, false, {}};
    ReviewEntry entry;
    entry.review_id = RandomUuid();
    entry.review_value = "Duplicate review";
    entry.created_at = t.requested_at;
    decoy.entries.push_back(std::move(entry));
    ctx.store.reviews.push_back(std::move(decoy));
  }
  // Built before the transaction is moved into the store on the next line, because t.id may no
  // longer be read after that.
  json answer = {{"id", t.id}, {"requiresConsentKey", false}};
  ctx.store.transactions.push_back(std::move(t));
  ReplyJson(res, 200, answer);
}

// Lists the open reviews a validator may act on, one record per review. There is no page size:
// everything from startIndex onwards is returned.
void getReviewable(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, kRoleValidator);
  if (account == nullptr) return;
  auto body = jsonBody(in, res);
  if (!body) return;
  const json& b = *body;
  // All three keys are required with the right types, although the contents of filterPostDTOs are
  // not used for filtering.
  if (!b.is_object() || !b.contains("startIndex") || !b["startIndex"].is_number_integer() ||
      !b.contains("status") || !b["status"].is_string() || !b.contains("filterPostDTOs") ||
      !b["filterPostDTOs"].is_array())
    return ReplyProblem(res, 400, "body must hold startIndex (integer), status (text) and filterPostDTOs (array)");
  long long start = b["startIndex"].get<long long>();
  json out = json::array();
  // Any other status text, including "pending" in lower case, and a negative startIndex get an
  // empty list with status 200, not an error.
  if (b["status"].get<std::string>() == "Pending" && start >= 0) {
    long long seen = 0;
    for (const Review& r : ctx.store.reviews) {
      Transaction* t = ctx.store.FindTransaction(r.transaction_id);
      // The filters run before counting, so startIndex counts only the reviews this account can
      // see.
      if (t == nullptr || t->hidden_from_reviews || !isPending(t->status) || r.Done()) continue;
      if (!account->InOrganization(t->organization_id)) continue;
      // With startIndex 2 the counter skips the visible reviews 0 and 1 and the third is the first
      // one returned. A review finished between two calls drops out, so the later ones move down
      // by one.
      if (seen++ < start) continue;
      out.push_back(reviewResponse(ctx.store, *t, r));
    }
  }
  ReplyJson(res, 200, out);
}

// Records the validator's answer to one entry and then works out the transaction's status from it.
// The reply on success is a bare 200 without a body.
void updateReviews(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, kRoleValidator);
  if (account == nullptr) return;
  if (!in.is_multipart) return ReplyProblem(res, 415, "expected multipart/form-data");
  std::string missing = missingField(in, {"isValid", "informApplicant", "reviewId", "reviewMessage", "reviewValue"});
  if (!missing.empty()) return ReplyProblem(res, 400, "missing form field " + missing);
  const std::string valid = field(in, "isValid");
  if (valid != "true" && valid != "false") return ReplyProblem(res, 400, "isValid must be true or false");
  size_t index = 0;
  // The client sends the id of an entry, not of a review; the call returns the review that holds
  // the entry and sets index to its place there.
  Review* review = ctx.store.FindReviewEntry(field(in, "reviewId"), &index);
  if (review == nullptr) return ReplyProblem(res, 404, "no review with this reviewId");
  Transaction* t = ctx.store.FindTransaction(review->transaction_id);
  if (t == nullptr || !account->InOrganization(t->organization_id))
    return ReplyProblem(res, 403, "the review belongs to another organisation");
  ReviewEntry& entry = review->entries[index];
  // The client must echo the text that getReviewable gave for this entry, so an id paired with
  // another entry's text changes nothing.
  if (field(in, "reviewValue") != entry.review_value)
    return ReplyProblem(res, 400, "reviewValue does not match the review");
  // The first answer stands. Sending the entry again succeeds but keeps the stored verdict,
  // message and time, even if isValid differs; the status below follows the stored verdict.
  if (!entry.reviewed) {
    entry.reviewed = true;
    entry.approved = valid == "true";
    entry.message = field(in, "reviewMessage");
    entry.reviewed_at = NowText();
    entry.reviewed_by = account->email;
  }
  if (!entry.approved) {
    // One rejected entry rejects the whole transaction. Approving the remaining entries afterwards
    // does not revive it, because the branch below needs a pending status.
    if (!t->high_risk) t->status = "Rejected";
  } else if (!t->high_risk && isPending(t->status)) {
    // Reviews of other transactions and reviews that are not required count as satisfied, so only
    // the required reviews of this transaction can hold the approval back.
    bool all = std::all_of(ctx.store.reviews.begin(), ctx.store.reviews.end(), [&](const Review& r) {
      return r.transaction_id != t->id || !r.required || r.Done();
    });
    if (all) {
      t->status = "Approved";
      // Set together with the status; transactionResponse and getCertificate report this time as
      // the issue date.
      t->approved_at = NowText();
    }
  }
  res.status = 200;
}

void getMyTransactions(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, nullptr);
  if (account == nullptr) return;
  json out = json::array();
  for (const Transaction& t : ctx.store.transactions)
    if (ToLower(t.requester) == ToLower(account->email)) out.push_back(transactionResponse(ctx.store, t));
  ReplyJson(res, 200, out);
}

// Hands out the certificate that requestServerCertificate made earlier, once the transaction is
// approved.
void getCertificate(Context& ctx, const Incoming& in, Res& res) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, nullptr);
  if (account == nullptr) return;
  auto body = jsonBody(in, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
    return ReplyProblem(res, 400, "body must be {\"id\": text}");
  Transaction* t = ctx.store.FindTransaction((*body)["id"].get<std::string>());
  // An id that belongs to another account gets the same 404 as an unknown id, so the answer does
  // not reveal that it exists.
  if (t == nullptr || ToLower(t->requester) != ToLower(account->email))
    return ReplyProblem(res, 404, "no such transaction of this account");
  // Applies to rejected and high-risk transactions as well as to pending ones, all with this same
  // message.
  if (t->status != "Approved") return ReplyProblem(res, 400, "the certificate has not been issued yet");
  const IssuedCertificate& c = t->certificate;
  // The bundle puts the certificate first and its chain after it. For issuerCertificate the chain
  // is cut after its first block: the END line has 25 characters, and the 26th keeps the newline.
  ReplyJson(res, 200,
            {{"pKCS7", c.pkcs7_base64},
             {"certificate", c.pem},
             {"pemBundle", c.pem + c.chain_pem},
             {"dN", c.subject_dn},
             {"sANS", joined(t->domains)},
             {"revocationCode", t->revocation_code},
             {"serial", c.serial_hex},
             {"isRevoked", false},
             {"revokedAt", nullptr},
             {"validFrom", c.not_before},
             {"validTo", c.not_after},
             {"issuerDN", c.issuer_dn},
             {"authorizationDomains", joined(t->domains)},
             {"keyType", c.key_type},
             {"friendlyName", nullptr},
             {"approver", nullptr},
             {"approversAddress", nullptr},
             {"tokenDeviceId", nullptr},
             {"orders", json::array({{{"orderId", t->id},
                                      {"isChainedTransaction", false},
                                      {"issuedAt", t->approved_at},
                                      {"duration", 1}}})},
             {"needsImportWithFortify", false},
             {"isTokenCertificate", false},
             {"issuerCertificate", c.chain_pem.substr(0, c.chain_pem.find("-----END CERTIFICATE-----") + 26)},
             {"transactionId", t->id}});
}

void getOrganizations(Context& ctx, const Incoming& in, Res& res) {
  ConfirmPublishedCodes(ctx);  // a published validation code renews the domain's validity
  // Taken only after the confirmation has run without it. That call has to precede the loop below,
  // or the answer would still show the old validity.
  std::lock_guard<std::mutex> lock(ctx.mu);
  const Account* account = authorizeRole(ctx, in, res, kRoleAdmin);
  if (account == nullptr) return;
  json out = json::array();
  for (const std::string& id : account->organizations) {
    const Organisation* o = ctx.store.FindOrganisation(id);
    // An id without an organisation is skipped.
    if (o == nullptr) continue;
    for (const SeedDomain& d : o->domains)
      out.push_back({{"organizationId", d.id},
                     {"domain", d.name},
                     {"organization", o->name},
                     {"organizationLocalized", o->name},
                     {"country", o->country},
                     {"state", o->state},
                     {"stateLocalized", o->state},
                     {"locality", o->locality},
                     {"localityLocalized", o->locality},
                     {"organizationalUnit", o->unit},
                     {"organizationalUnitLocalized", nullptr},
                     {"dn", subjectDn(*o)},
                     {"validity", d.validity},
                     {"groupId", ""},
                     {"productListId", ""},
                     {"isBaseDomain", d.name.find('.') == d.name.rfind('.')},
                     {"isRemoteSignatureEnabled", false},
                     {"dSAAccounts", 0},
                     {"maxDSAAccounts", 0},
                     {"historyOrganizationHierarchyGetDTOs", nullptr},
                     {"subUnits", json::array()},
                     {"disabledAt", ""},
                     {"organizationIdentifier", o->identifier.empty() ? json(nullptr) : json(o->identifier)},
                     {"validityOV", d.validity},
                     {"validityEV", ""},
                     {"detailsHistory", ""},
                     {"jurisdictionCountry", nullptr},
                     {"jurisdictionState", nullptr},
                     {"jurisdictionLocality", nullptr},
                     {"businessCategory", nullptr},
                     {"serial", nullptr},
                     {"groupDomains", ""},
                     {"groupName", ""},
                     {"customTags", nullptr}});
  }
  ReplyJson(res, 200, out);
}

}  // namespace

// Keys are the method, a space and the exact path. The spelling "CheckMachingOrganization" is part
// of the path clients call, so correcting it here would break them.
void AddCertificateRoutes(Routes& routes) {
  routes["POST /api/ServerCertificate/CheckMachingOrganization"] = checkMatchingOrganization;
  routes["POST /api/ServerCertificate/RequestServerCertificate"] = requestServerCertificate;
  routes["POST /api/ServerCertificate/GetMyTransactions"] = getMyTransactions;
  routes["POST /api/Certificate/GetCertificate"] = getCertificate;
  routes["POST /api/OrganizationValidatorSSL/GetSSLReviewableTransactions"] = getReviewable;
  routes["POST /api/OrganizationValidatorSSL/UpdateReviews"] = updateReviews;
  routes["POST /api/OrganizationAdmin/GetOrganizations"] = getOrganizations;
}

}  // namespace zavrin::sandbox
