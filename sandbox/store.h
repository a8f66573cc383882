// The sandbox's in-memory CA state: accounts and organisations from the seed, and the
// transactions and reviews that API calls create. Plain data; the caller holds the
// sandbox lock around every access.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "pki.h"
#include "smime_state.h"

namespace zavrin::sandbox {

inline const char* const kRoleRequester = "requester";
inline const char* const kRoleValidator = "validator";
inline const char* const kRoleAdmin = "organization_admin";

struct Account {
  std::string email;
  std::string password;
  std::string totp_seed;  // normalised base32 (trimmed, capitals, "=" padded); empty: no 2FA
  std::set<std::string> roles;
  std::vector<std::string> organizations;  // organisation ids

  bool HasRole(const std::string& role) const { return roles.count(role) != 0; }
  bool InOrganization(const std::string& id) const;
};

struct SeedDomain {
  std::string name;
  std::string validity;  // as given, e.g. 2027-01-31T12:00:00
  std::string id;        // the entry's "organizationId" in GetOrganizations; default "<org id>-<n>"
};

struct Organisation {
  std::string id;
  std::string name;         // organizationName
  std::string unit;         // organizationUnitName
  std::string country, state, locality;
  std::string identifier;   // organizationIdentifier
  std::vector<SeedDomain> domains;

  bool OwnsDomain(const std::string& domain) const;  // exact, without regard to case
};

struct Seed {
  std::vector<Account> accounts;
  std::vector<Organisation> organisations;
  std::vector<ApiKey> api_keys;
};

struct ReviewEntry {
  std::string review_id;
  std::string review_value;
  std::string created_at;
  bool reviewed = false;
  bool approved = false;
  std::string message;      // the reviewMessage the validator sent
  std::string reviewed_at;
  std::string reviewed_by;
};

struct Review {
  std::string transaction_id;
  bool required = true;  // false: a decoy review that a correct client must leave alone
  std::vector<ReviewEntry> entries;

  bool Done() const;
};

struct Transaction {
  std::string id;
  std::string requester;  // e-mail
  std::string organization_id;
  std::string transaction_type;
  std::string organization_dn;  // as sent, OV only
  std::vector<std::string> domains;
  std::string status;  // "Pending", "Approved", "Rejected" (or the high-risk status text)
  bool high_risk = false;
  bool hidden_from_reviews = false;
  std::string requested_at;
  std::string approved_at;
  std::string revocation_code;
  IssuedCertificate certificate;
};

struct ValidationRequest {
  std::string requested_by;
  nlohmann::json body;
  std::string entry_id;      // the domain entry the trigger named
  std::string domain;
  std::string code;          // the TXT value the mail asks for ("ZAVRIN-...")
  std::chrono::steady_clock::time_point triggered_at;
  bool superseded = false;   // a later trigger of the same entry replaced this code
  bool confirmed = false;    // the code was found published and the domain's validity renewed
};

struct Store {
  Seed seed;
  std::vector<Transaction> transactions;
  std::vector<Review> reviews;
  std::vector<ValidationRequest> validations;
  SmimeState smime;

  const Account* FindAccount(const std::string& email) const;  // without regard to case
  const Organisation* FindOrganisation(const std::string& id) const;
  // The organisation and domain entry whose entry id is `id`; nullptr when none.
  SeedDomain* FindDomainEntry(const std::string& id, const Organisation** owner);
  Transaction* FindTransaction(const std::string& id);
  // The review and entry index holding the entry `review_id`; nullptr when none.
  Review* FindReviewEntry(const std::string& review_id, size_t* index);

  // Replaces the seed and forgets every transaction, review, validation request, bulk entry
  // and S/MIME hook.
  void Reset(Seed fresh);
  nlohmann::json ToJson() const;
};

// Parses a seed document (YAML, or JSON, which the YAML parser reads too). Errors name the
// offending entry.
Result<Seed> ParseSeed(const std::string& text);

// The current UTC time as yyyy-mm-ddThh:mm:ss.
std::string NowText();
// A random lower-case hex text of `bytes` random bytes.
std::string RandomHex(size_t bytes);
// A random UUID (version 4) text.
std::string RandomUuid();
std::string ToLower(std::string s);

}  // namespace zavrin::sandbox
