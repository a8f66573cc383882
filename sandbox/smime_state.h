// The sandbox's S/MIME side: enterprise API keys from the seed, the administrators' bulk
// entries, the test hooks that shape the next answers, and the helpers that read the bulk CSV,
// issue S/MIME certificates and pack the archive of the API-key call. Plain data; the caller
// holds the sandbox lock around every access to the state.
#pragma once

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zavrin::sandbox {

class Pki;
struct Seed;

struct ApiKey {
  std::string key;
  std::vector<std::string> organizations;  // ids of the organisations the key may act for
};

// The `api_keys` list of a seed (keys unique, organisations known). Throws std::runtime_error
// naming the offending entry, as the rest of the seed parsing does.
std::vector<ApiKey> ParseApiKeys(const YAML::Node& node, const Seed& seed);

// One data record of a bulk CSV, its nine columns by name.
struct BulkRow {
  std::string friendly_name, email, email2, email3, given_name, surname, pickup_password,
      cert_type, csr;
};

// Reads a bulk CSV strictly: the nine header names in order, then at least one record of nine
// fields; each record's CertType accepted, Email with an "@", and a CSR or a pickup password.
Result<std::vector<BulkRow>> ParseBulkCsv(const std::string& text);

// What issuing one row gives: the certificate, its chain, and the key when the sandbox made it.
struct SmimeIssued {
  std::string leaf_der;
  std::string leaf_pem;
  std::string chain_pem;           // intermediate, then root
  std::vector<std::string> chain_der;  // intermediate, root
  std::string key_der;             // PKCS#8 of a generated key; empty when the CSR gave it
  std::string pkcs12_der;          // key and chain protected with the pickup password, or empty
  std::string pkcs7_der;           // certificates only: leaf, intermediate, root
  std::string serial_hex;
  std::string not_before, not_after;
  std::string key_alg;
};

// Issues an S/MIME certificate for `row` from its CSR, or from a new EC P-256 key (then also a
// PKCS#12 protected with the pickup password).
Result<SmimeIssued> IssueSmime(Pki& pki, const BulkRow& row);

// The certificate of one bulk entry, as the entry listing calls report it.
struct BulkCertificate {
  std::string id;
  BulkRow row;
  SmimeIssued issued;
  std::string revocation_code;
  std::string issued_at;
};

struct BulkEntry {
  std::string id;
  std::string owner;  // the administrator's e-mail
  std::string group_id;
  std::string created_at;
  std::vector<BulkCertificate> certificates;
};

// Test hooks; each stays until it is changed, DELETE /smime/hooks or a reset.
struct SmimeHooks {
  // Members of the next archives (see README); unset: the default archive.
  std::optional<nlohmann::json> archive;
  // Extra entries the next session-mode upload creates beside its own (consumed by it).
  int extra_entries = 0;
};

struct SmimeState {
  std::vector<BulkEntry> entries;
  SmimeHooks hooks;
};

// The ZIP archive answering an API-key request: `layout` (an array of member descriptions, see
// README) or, when unset, the default (certificate.pem and certificate.p7b for a CSR,
// certificate.p12 otherwise). Errors name the bad member description.
Result<std::string> BuildSmimeArchive(const std::optional<nlohmann::json>& layout,
                                      const SmimeIssued& issued, const BulkRow& row);

// Checks a member description array without building anything.
Result<void> CheckArchiveLayout(const nlohmann::json& layout);

std::string Base64(const std::string& bytes);

}  // namespace zavrin::sandbox
