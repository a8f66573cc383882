/*
 * Turns a YAML seed into the sandbox's starting data, holds the lookups over the running state and
 * renders part of it as JSON. ParseSeed is the way in: the parsing helpers throw with the path of
 * the bad entry, and it turns each exception into an Error. Organisations are read first because
 * accounts and API keys refer to them by id. The Find methods scan in order and return pointers
 * into the store's own containers, so these must not be kept across Store::Reset, which replaces
 * the seed and clears the rest.
 */
#include "store.h"

#include <liboath/oath.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace zavrin::sandbox {
namespace {

// Text of blanks only gives an empty string. For " ab" plus a line break, b is 1 and e is 2, so
// two characters are kept.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A missing key and an explicit null are treated alike. Scalars come back as written in the YAML,
// so an unquoted 0123 keeps its leading zero.
std::string text(const YAML::Node& node, const char* key, const std::string& where,
                 bool required) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) {
    if (required) throw std::runtime_error(where + ": missing " + key);
    return "";
  }
  if (!v.IsScalar()) throw std::runtime_error(where + ": " + key + " must be a text");
  return v.as<std::string>();
}

// A missing or null list is an empty one, but a null inside the list is an error because it is not
// a scalar.
std::vector<std::string> texts(const YAML::Node& node, const char* key, const std::string& where) {
  std::vector<std::string> out;
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw std::runtime_error(where + ": " + key + " must be a list");
  for (const YAML::Node& item : v) {
    if (!item.IsScalar()) throw std::runtime_error(where + ": " + key + " entries must be texts");
    out.push_back(item.as<std::string>());
  }
  return out;
}

// The same normalisation a TOTP client applies to a seed before base32 decoding.
std::string normaliseSeed(const std::string& raw, const std::string& where) {
  std::string seed = trim(raw);
  // An account without a seed is allowed, so empty text is returned as it is and never reaches the
  // base32 check.
  if (seed.empty()) return "";
  // Upper case and padding to a multiple of eight give the full base32 form: 26 characters get six
  // "=" signs, 32 get none.
  for (char& c : seed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (seed.size() % 8 != 0) seed += '=';
  char* secret = nullptr;
  size_t len = 0;
  // The decoded secret serves only to prove that the text is valid and is freed at once. What the
  // account keeps is the normalised text.
  int rc = oath_base32_decode(seed.data(), seed.size(), &secret, &len);
  std::free(secret);
  if (rc != OATH_OK || len == 0) throw std::runtime_error(where + ": totp_seed is not base32");
  return seed;
}

// An empty document is null rather than a mapping and is refused, while an empty mapping gives an
// empty seed. Syntax errors are thrown by YAML::Load and end in ParseSeed as well.
Seed parseSeedOrThrow(const std::string& doc) {
  YAML::Node root = YAML::Load(doc);
  if (!root.IsMap()) throw std::runtime_error("seed must be a mapping with accounts and organizations");
  Seed seed;
  YAML::Node orgs = root["organizations"];
  if (orgs && !orgs.IsNull()) {
    if (!orgs.IsSequence()) throw std::runtime_error("organizations must be a list");
    for (size_t i = 0; i < orgs.size(); ++i) {
      const YAML::Node& o = orgs[i];
      std::string where = "organizations[" + std::to_string(i) + "]";
      if (!o.IsMap()) throw std::runtime_error(where + " must be a mapping");
      Organisation org;
      org.id = text(o, "id", where, true);
      org.name = text(o, "organizationName", where, true);
      org.unit = text(o, "organizationUnitName", where, false);
      org.country = text(o, "country", where, false);
      org.state = text(o, "state", where, false);
      org.locality = text(o, "locality", where, false);
      org.identifier = text(o, "organizationIdentifier", where, false);
      YAML::Node domains = o["domains"];
      if (domains && !domains.IsNull()) {
        if (!domains.IsSequence()) throw std::runtime_error(where + ": domains must be a list");
        for (size_t j = 0; j < domains.size(); ++j) {
          std::string dwhere = where + ".domains[" + std::to_string(j) + "]";
          if (!domains[j].IsMap()) throw std::runtime_error(dwhere + " must be a mapping");
          // Stored in lower case because OwnsDomain lowers only the name it is asked about.
          SeedDomain d{ToLower(text(domains[j], "name", dwhere, true)),
                       text(domains[j], "validity", dwhere, false),
                       text(domains[j], "id", dwhere, false)};
          if (!IsDnsName(d.name)) throw std::runtime_error(dwhere + ": not a DNS name: " + d.name);
          // The default id counts from 1, so the second domain of organisation "acme" becomes
          // "acme-2".
          if (d.id.empty()) d.id = org.id + "-" + std::to_string(j + 1);
          // Domain ids must be unique across all organisations, since FindDomainEntry searches by
          // id alone. The current organisation is not in the seed yet, hence the separate check of
          // `org`. A default can also collide: if the first domain of "acme" is given the id
          // "acme-2", a second one without an id is refused.
          auto taken = [&](const Organisation& o) {
            return std::any_of(o.domains.begin(), o.domains.end(), [&](const SeedDomain& x) { return x.id == d.id; });
          };
          if (taken(org) || std::any_of(seed.organisations.begin(), seed.organisations.end(), taken))
            throw std::runtime_error(dwhere + ": duplicate id " + d.id);
          org.domains.push_back(std::move(d));
        }
      }
      for (const Organisation& other : seed.organisations)
        if (other.id == org.id) throw std::runtime_error(where + ": duplicate id " + org.id);
      seed.organisations.push_back(std::move(org));
    }
  }
  YAML::Node accounts = root["accounts"];
  if (accounts && !accounts.IsNull()) {
    if (!accounts.IsSequence()) throw std::runtime_error("accounts must be a list");
    for (size_t i = 0; i < accounts.size(); ++i) {
      const YAML::Node& a = accounts[i];
      std::string where = "accounts[" + std::to_string(i) + "]";
      if (!a.IsMap()) throw std::runtime_error(where + " must be a mapping");
      Account acc;
      acc.email = text(a, "email", where, true);
      acc.password = text(a, "password", where, true);
      acc.totp_seed = normaliseSeed(text(a, "totp_seed", where, false), where);
      for (const std::string& role : texts(a, "roles", where)) {
        if (role != kRoleRequester && role != kRoleValidator && role != kRoleAdmin)
          throw std::runtime_error(where + ": unknown role " + role);
        acc.roles.insert(role);
      }
      acc.organizations = texts(a, "organizations", where);
      // Works only because the organisations are complete by now; ids are compared exactly.
      for (const std::string& id : acc.organizations) {
        bool known = std::any_of(seed.organisations.begin(), seed.organisations.end(),
                                 [&](const Organisation& o) { return o.id == id; });
        if (!known) throw std::runtime_error(where + ": unknown organisation " + id);
      }
      // Addresses are compared without regard to case, as in FindAccount, which would otherwise
      // find only the first of two such accounts. The stored address keeps its spelling.
      for (const Account& other : seed.accounts)
        if (ToLower(other.email) == ToLower(acc.email))
          throw std::runtime_error(where + ": duplicate email " + acc.email);
      seed.accounts.push_back(std::move(acc));
    }
  }
  seed.api_keys = ParseApiKeys(root["api_keys"], seed);
  return seed;
}

}  // namespace

// The cast matters because std::tolower is undefined for negative values, which a plain char above
// 127 can be.
std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Account::InOrganization(const std::string& id) const {
  return std::find(organizations.begin(), organizations.end(), id) != organizations.end();
}

// Only whole names match, so owning "example.com" does not cover "mail.example.com".
bool Organisation::OwnsDomain(const std::string& domain) const {
  std::string want = ToLower(domain);
  return std::any_of(domains.begin(), domains.end(),
                     [&](const SeedDomain& d) { return d.name == want; });
}

// A review without entries counts as done, as all_of is true for an empty range.
bool Review::Done() const {
  return std::all_of(entries.begin(), entries.end(), [](const ReviewEntry& e) { return e.approved; });
}

const Account* Store::FindAccount(const std::string& email) const {
  std::string want = ToLower(email);
  for (const Account& a : seed.accounts)
    if (ToLower(a.email) == want) return &a;
  return nullptr;
}

const Organisation* Store::FindOrganisation(const std::string& id) const {
  for (const Organisation& o : seed.organisations)
    if (o.id == id) return &o;
  return nullptr;
}

// `*owner` is written only when the domain is found; on a null result the caller's pointer is
// unchanged.
SeedDomain* Store::FindDomainEntry(const std::string& id, const Organisation** owner) {
  for (Organisation& o : seed.organisations)
    for (SeedDomain& d : o.domains)
      if (d.id == id) {
        *owner = &o;
        return &d;
      }
  return nullptr;
}

Transaction* Store::FindTransaction(const std::string& id) {
  for (Transaction& t : transactions)
    if (t.id == id) return &t;
  return nullptr;
}

// Returns the review that holds the entry and puts the entry's position in `*index`, which stays
// untouched when nothing matches.
Review* Store::FindReviewEntry(const std::string& review_id, size_t* index) {
  for (Review& r : reviews)
    for (size_t i = 0; i < r.entries.size(); ++i)
      if (r.entries[i].review_id == review_id) {
        *index = i;
        return &r;
      }
  return nullptr;
}

void Store::Reset(Seed fresh) {
  seed = std::move(fresh);
  transactions.clear();
  reviews.clear();
  validations.clear();
  // Drops the bulk entries and also puts the test hooks back to their defaults.
  smime = {};
}

// The seed, with its passwords and API keys, and the S/MIME state are not part of the output. A
// review's "approved" is computed from its entries at the time of the call.
nlohmann::json Store::ToJson() const {
  using nlohmann::json;
  json out = json::object();
  json txs = json::array();
  for (const Transaction& t : transactions) {
    txs.push_back({{"id", t.id},
                   {"requester", t.requester},
                   {"organizationId", t.organization_id},
                   {"transactionType", t.transaction_type},
                   {"organizationDN", t.organization_dn},
                   {"domains", t.domains},
                   {"status", t.status},
                   {"highRisk", t.high_risk},
                   {"requestedAt", t.requested_at},
                   {"approvedAt", t.approved_at},
                   {"serial", t.certificate.serial_hex}});
  }
  json revs = json::array();
  for (const Review& r : reviews) {
    json entries = json::array();
    for (const ReviewEntry& e : r.entries)
      entries.push_back({{"reviewId", e.review_id},
                         {"reviewValue", e.review_value},
                         {"reviewed", e.reviewed},
                         {"approved", e.approved},
                         {"reviewMessage", e.message},
                         {"reviewedBy", e.reviewed_by}});
    revs.push_back({{"transactionId", r.transaction_id},
                    {"required", r.required},
                    {"approved", r.Done()},
                    {"entries", entries}});
  }
  json vals = json::array();
  for (const ValidationRequest& v : validations)
    vals.push_back({{"requestedBy", v.requested_by},
                    {"body", v.body},
                    {"entryId", v.entry_id},
                    {"domain", v.domain},
                    {"code", v.code},
                    {"superseded", v.superseded},
                    {"confirmed", v.confirmed}});
  out["transactions"] = txs;
  out["reviews"] = revs;
  out["validations"] = vals;
  return out;
}

Result<Seed> ParseSeed(const std::string& text) {
  try {
    return parseSeedOrThrow(text);
  } catch (const std::exception& e) {
    return Error(std::string("invalid seed: ") + e.what());
  }
}

// The time is UTC, though the text has no zone suffix. It takes 19 characters, so the buffer has
// room to spare.
std::string NowText() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Without random bytes the process stops rather than hand out predictable values.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Shapes 16 random bytes as a version 4 UUID: digit 12 is the version, and digit 16 carries the
// variant in its top two bits, so it must be 8, 9, a or b. Its lower two random bits survive: "e"
// is 14, 14 & 3 is 2, and the digit becomes "a".
std::string RandomUuid() {
  std::string h = RandomHex(16);
  h[12] = '4';
  h[16] = "89ab"[std::strtol(h.substr(16, 1).c_str(), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace zavrin::sandbox
