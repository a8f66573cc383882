// The bulk S/MIME request row and the two-record CSV document that both S/MIME modes send.
// Plain values and pure functions: safe to use from any number of threads.
#pragma once

#include <string>

#include "base/result.h"

namespace zavrin::client {

// One row of a bulk S/MIME request; the member order is the CSV column order.
struct SmimeBulkRequest {
  std::string FriendlyName;
  std::string Email;
  std::string Email2;
  std::string Email3;
  std::string GivenName;
  std::string Surname;
  std::string PickupPassword;  // empty when a CSR is supplied
  std::string CertType;        // "email_only" or "natural_legal_lcp"
  std::string CSR;             // PEM PKCS#10 text, or empty (the CA then makes the key pair)
};

// The header record and the one data record of `request`, each ended by a line feed. A field
// is quoted when it holds a comma, a double quote, CR or LF, starts with white space or is
// exactly "\."; an empty field is written as nothing. Fails with "invalid certificate type"
// unless CertType is exactly "email_only" or "natural_legal_lcp".
[[nodiscard]] Result<std::string> RenderBulkCSV(const SmimeBulkRequest& request);

// The same document with a non-empty PickupPassword shown as "<masked>" and no type check:
// what protocol traces show in place of the real one.
std::string MaskedBulkCSV(const SmimeBulkRequest& request);

}  // namespace zavrin::client
