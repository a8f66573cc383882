// The DNS update provider: the zones file, TSIG-signed dynamic updates (RFC 2136, RFC 8945) to
// the zone's primary server, and TXT look-ups at a recursive resolver. A DNSProvider is fixed
// once built and may be used from several threads at once; a Record is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ldns_struct_rr;

namespace zavrin::dns {

// One zone entry of the zones file, the texts as written there (an absent key is empty).
struct ProviderConfig {
  std::string BaseDomain;     // "domain": the zone; empty makes a catch-all entry
  std::string Nameserver;     // "nameserver": host:port, an IPv6 address in brackets
  std::string TsigKeyName;    // "tsig_key_name": fully qualified
  std::string TsigSecret;     // "tsig_secret": standard base64
  std::string TsigSecretAlg;  // "tsig_secret_alg": fully qualified algorithm name
  std::string Net;            // "net": exactly "tcp" selects TCP
};

// One DNS resource record (owner, class, TTL, type, data). Copies are deep.
class Record {
 public:
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;
  ~Record();

  // The record of one master-file line ("a.example. 60 IN TXT abc"); names are absolute, a
  // line without a TTL gets 3600 seconds. Fails with the parser's reason.
  [[nodiscard]] static Result<Record> Parse(const std::string& line);
  // The record in master-file form, as ldns writes it.
  std::string String() const;

  // The record owns this ldns record; it stays valid as long as the Record does.
  const ldns_struct_rr* get() const { return rr_.get(); }

 private:
  friend Result<Record> NewTXTRecordFromStrings(std::string_view domain, const std::vector<std::string>& strings);
  struct Free {
    void operator()(ldns_struct_rr* rr) const;
  };
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  std::unique_ptr<ldns_struct_rr, Free> rr_;
};

// The record of the TXT text `text` at `domain`: the master-file line "%s TXT %s", so `text`
// is read in master-file syntax (a text without blanks or quotes is one character-string;
// parentheses that do not pair fail).
[[nodiscard]] Result<Record> NewTXTRecord(std::string_view domain, std::string_view text);

// The TXT record at `domain` (class IN, TTL 3600) holding exactly `strings`, byte for byte, as
// a server hands them out: no master-file syntax is involved. Fails on a string longer than 255
// bytes or a domain that is no DNS name.
[[nodiscard]] Result<Record> NewTXTRecordFromStrings(std::string_view domain,
                                                     const std::vector<std::string>& strings);

// The character-strings of a TXT record, in order; none for another type.
std::vector<std::string> TxtStrings(const Record& record);

// One TXT record a resolver serves: its character-strings and their concatenation.
struct ServedTxt {
  std::vector<std::string> strings;
  std::string text;  // the strings joined without a separator
};

// What the provider reads besides the zones file. The defaults are the real ones.
struct ProviderOptions {
  // host:port of the recursive resolver for LookupTxt; empty: a public resolver on port 53.
  std::string resolver;
  // Limit of each of connect, send and receive of one exchange.
  std::chrono::milliseconds timeout{2000};
  // The time signed of TSIG records and the check of replies; seconds since 1970 UTC.
  std::function<int64_t()> clock;
};

class DNSProvider {
 public:
  DNSProvider() = default;
  // Registers every TSIG secret of `configs` with the logger's redaction.
  DNSProvider(std::vector<ProviderConfig> configs, ProviderOptions options);

  // Whether a zone entry covers `domain` (with or without the final ".").
  bool Configured(std::string_view domain) const;
  // Whether the TSIG secret of the zone entry serving `domain` decodes, without sending
  // anything. Fails as an update to `domain` would: "no matching DNS provider found for domain
  // %s", or the secret's decoding error.
  [[nodiscard]] Result<void> CheckSecret(std::string_view domain) const;

  // One update message adding every record at the zone `domain` (class IN). Fails with
  // "no matching DNS provider found for domain %s" before anything is sent, with the reason of
  // a failed signing, exchange or reply check, or with "bad return code: %s".
  [[nodiscard]] Result<void> Add(std::string_view domain, const std::vector<Record>& records) const;
  // One update message deleting each record from its RRset (class NONE, TTL 0); errors as Add.
  [[nodiscard]] Result<void> Delete(std::string_view domain,
                                    const std::vector<Record>& records) const;

  // The texts of the TXT records the resolver serves for `domain`, the character-strings of
  // each record joined, in answer order; other records are skipped and the response code is
  // not examined. Fails only when the exchange fails or the reply cannot be read.
  [[nodiscard]] Result<std::vector<std::string>> LookupTxt(std::string_view domain) const;
  // The same look-up, keeping each record's strings, so that a record can be deleted as the
  // server holds it (NewTXTRecordFromStrings).
  [[nodiscard]] Result<std::vector<ServedTxt>> LookupTxtRecords(std::string_view domain) const;

  // The zone entries in file order.
  const std::vector<ProviderConfig>& Configs() const { return configs_; }

 private:
  std::vector<ProviderConfig> configs_;
  ProviderOptions options_;
};

// Reads the zones file at `path` (YAML, "zones": a list of entries). A file that cannot be read
// writes "Error reading config file:  <error>" (two blanks) to standard output, one that does
// not parse as that layout "Error unmarshalling config file:  <error>", and fails with the
// error. Every TSIG secret is registered with the logger's redaction.
[[nodiscard]] Result<DNSProvider> NewDNSProvider(const std::string& path,
                                                 ProviderOptions options = {});

}  // namespace zavrin::dns
