/*
 * Turns one bulk S/MIME row into a CSV document and attaches it to an HTTP request as a form
 * upload. RenderBulkCSV and MaskedBulkCSV share one renderer and differ only in the password field
 * and the type check. The upload carries the CSV passed in, while its trace text is rendered again
 * from the row with the password masked.
 */
#include "client/bulk_csv.h"

#include <array>
#include <string_view>

#include "base/strings.h"
#include "client/bulk_upload.h"

namespace zavrin::client {
namespace {

// Same order as the row array in render; change both together.
constexpr std::array<std::string_view, 9> kHeader = {
    "FriendlyName", "Email",          "Email2",   "Email3", "GivenName",
    "Surname",      "PickupPassword", "CertType", "CSR",
};

// A field is quoted when a reader could otherwise split it, lose its leading white space, or
// take it for the end-of-data marker "\." that some importers honour.
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return detail::LeadingSpace(field) > 0;
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    // An inner quote is doubled: say "hi" is written as "say ""hi""".
    if (c == '"') out.push_back('"');
    out.push_back(c);  // CR and LF stay as they are inside the quotes
  }
  out.push_back('"');
}

template <typename Fields>
void appendRecord(std::string& out, const Fields& fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(',');
    first = false;
    appendField(out, f);
  }
  out.push_back('\n');
}

std::string render(const SmimeBulkRequest& r, std::string_view pickupPassword) {
  const std::array<std::string_view, 9> row = {
      r.FriendlyName, r.Email,          r.Email2,   r.Email3, r.GivenName,
      r.Surname,      pickupPassword,   r.CertType, r.CSR,
  };
  std::string out;
  // Only an estimate; a longer text still fits, at the cost of another allocation.
  out.reserve(128 + r.CSR.size() + r.FriendlyName.size() + r.Email.size());
  appendRecord(out, kHeader);
  appendRecord(out, row);
  return out;
}

}  // namespace

Result<std::string> RenderBulkCSV(const SmimeBulkRequest& request) {
  if (request.CertType != "email_only" && request.CertType != "natural_legal_lcp") {
    return Error("invalid certificate type");
  }
  return render(request, request.PickupPassword);
}

std::string MaskedBulkCSV(const SmimeBulkRequest& request) {
  // An empty password stays empty, so the trace still shows whether one was set.
  return render(request, request.PickupPassword.empty() ? "" : "<masked>");
}

// `csv` must be rendered from `row`, or the trace would describe another upload.
void setBulkUpload(http::Request& request, const std::string& idPart, const std::string& id,
                   const std::string& filePart, const std::string& csv,
                   const SmimeBulkRequest& row) {
  request.form = {
      {idPart, id, "", ""},
      {filePart, csv, "bulk.csv", "text/csv"},
  };
  request.tracedBody = "[part name=" + idPart + "]\n" + id + "\n[part name=" + filePart +
                        " filename=bulk.csv type=text/csv]\n" + MaskedBulkCSV(row);
}

}  // namespace zavrin::client
