#include <string>

#include "dns/dns.h"
#include "dns/ldns_handles.h"
#include "dns/zones.h"

namespace zavrin::dns {

void Record::Free::operator()(ldns_struct_rr* rr) const { ldns_rr_free(rr); }

Record::Record(const Record& other) : rr_(ldns_rr_clone(other.rr_.get())) {}

Record& Record::operator=(const Record& other) {
  if (this != &other) rr_.reset(ldns_rr_clone(other.rr_.get()));
  return *this;
}

Record::~Record() = default;

Result<Record> Record::Parse(const std::string& line) {
  // Relative owner names are read against the root, so every name is absolute.
  RdfPtr root(ldns_dname_new_frm_str("."));
  ldns_rr* rr = nullptr;
  const ldns_status status = ldns_rr_new_frm_str(&rr, line.c_str(), 3600, root.get(), nullptr);
  if (status != LDNS_STATUS_OK) {
    if (rr != nullptr) ldns_rr_free(rr);
    return Error(std::string("cannot read resource record ") + '"' + line + "\": " +
                 ldns_get_errorstr_by_id(status));
  }
  return Record(rr);
}

std::string Record::String() const {
  std::unique_ptr<char, FreeWith<free>> text(ldns_rr2str(rr_.get()));
  std::string out = text ? text.get() : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<Record> NewTXTRecord(std::string_view domain, std::string_view text) {
  return Record::Parse(std::string(domain) + " TXT " + std::string(text));
}

}  // namespace zavrin::dns
