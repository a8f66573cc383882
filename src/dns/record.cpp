#include <string>

#include "dns/dns.h"
#include "dns/ldns_handles.h"
#include "dns/zones.h"

namespace zavrin::dns {
namespace {

// A character-string holds a length byte, then at most 255 bytes (RFC 1035 section 3.3).
constexpr size_t kMaxCharacterString = 255;

// Whether the parentheses of a master-file line pair up. They group a record's data across
// lines (RFC 1035 section 5.1); ldns drops them wherever they stand, so "ZAVRIN-(abc" would
// read as "ZAVRIN-abc". Quoted text, a character after a backslash and a comment from ";" on
// do not count: "a (b)" pairs, "\"(\"" and "a\\(" hold none, "a (b" and "a) (b" do not pair.
bool parenthesesPair(std::string_view line) {
  int open = 0;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == ';') {
      break;
    } else if (c == '(') {
      ++open;
    } else if (c == ')' && --open < 0) {
      return false;
    }
  }
  return open == 0;
}

}  // namespace

void Record::Free::operator()(ldns_struct_rr* rr) const { ldns_rr_free(rr); }

Record::Record(const Record& other) : rr_(ldns_rr_clone(other.rr_.get())) {}

Record& Record::operator=(const Record& other) {
  if (this != &other) rr_.reset(ldns_rr_clone(other.rr_.get()));
  return *this;
}

Record::~Record() = default;

Result<Record> Record::Parse(const std::string& line) {
  auto refused = [&](const std::string& reason) {
    return Error(std::string("cannot read resource record ") + '"' + line + "\": " + reason);
  };
  if (!parenthesesPair(line)) return refused("unbalanced parentheses");
  // Relative owner names are read against the root, so every name is absolute.
  RdfPtr root(ldns_dname_new_frm_str("."));
  ldns_rr* rr = nullptr;
  const ldns_status status = ldns_rr_new_frm_str(&rr, line.c_str(), 3600, root.get(), nullptr);
  if (status != LDNS_STATUS_OK) {
    if (rr != nullptr) ldns_rr_free(rr);
    return refused(ldns_get_errorstr_by_id(status));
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

Result<Record> NewTXTRecordFromStrings(std::string_view domain, const std::vector<std::string>& strings) {
  for (const std::string& s : strings) {
    if (s.size() > kMaxCharacterString) {
      return Error("cannot build a TXT record: a character-string of " + std::to_string(s.size()) +
                   " bytes (at most 255)");
    }
  }
  RdfPtr owner(ldns_dname_new_frm_str(fqdn(domain).c_str()));
  if (!owner) return Error("cannot build a TXT record: \"" + std::string(domain) + "\" is not a DNS name");
  RrPtr rr(ldns_rr_new());
  if (!rr) return Error("cannot build a TXT record");
  ldns_rr_set_type(rr.get(), LDNS_RR_TYPE_TXT);
  ldns_rr_set_owner(rr.get(), owner.release());
  ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr.get(), 3600);
  for (const std::string& s : strings) {
    std::string data(1, static_cast<char>(s.size()));
    data += s;
    RdfPtr rdf(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
    if (!rdf || !ldns_rr_push_rdf(rr.get(), rdf.get())) return Error("cannot build a TXT record");
    rdf.release();
  }
  return Record(rr.release());
}

std::vector<std::string> TxtStrings(const Record& record) {
  std::vector<std::string> strings;
  const ldns_rr* rr = record.get();
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) return strings;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    // A character-string: one length byte, then the bytes.
    strings.push_back(ldns_rdf_size(rdf) > 1 ? asText(ldns_rdf_data(rdf) + 1, ldns_rdf_size(rdf) - 1) : "");
  }
  return strings;
}

}  // namespace zavrin::dns
