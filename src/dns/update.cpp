// Dynamic updates (RFC 2136) signed with TSIG, and TXT look-ups.
#include <openssl/rand.h>

#include <map>

#include "dns/dns.h"
#include "dns/exchange.h"
#include "dns/ldns_handles.h"
#include "dns/reply.h"
#include "dns/tsig.h"
#include "dns/zones.h"

namespace zavrin::dns {
namespace {

// RFC 1035 section 4.2.1: larger messages do not fit a UDP datagram.
constexpr size_t kMaxUdpMessage = 512;

uint16_t randomId() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // Without the CSPRNG a predictable ID is still a working one; the TSIG MAC guards the reply.
    id = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return id;
}

// ldns 1.8.3's ldns_wire2pkt takes every TSIG record of the additional section out of it with
// ldns_pkt_set_tsig, which overwrites the packet's one TSIG pointer without freeing the record it
// held: a second TSIG record leaks the first, whether or not the rest of the message reads. A
// message carries at most one TSIG record, the last of the message (RFC 8945), so a reply with two
// in its additional section is refused here before ldns reads it. The walk reads every record
// ldns would (ldns may stop sooner: each TSIG record it takes out shortens its count) and stops
// at the first it cannot read, where ldns fails too.
Result<void> refuseSecondTsig(std::string_view wire) {
  if (wire.size() < LDNS_HEADER_SIZE) return Ok{};  // ldns reports the short header
  const auto* data = reinterpret_cast<const uint8_t*>(wire.data());
  const size_t questions = readU16(wire, 4);
  const size_t additionalFrom = questions + readU16(wire, 6) + readU16(wire, 8);
  const size_t records = additionalFrom + readU16(wire, 10);
  size_t pos = LDNS_HEADER_SIZE;
  size_t tsigs = 0;
  for (size_t i = 0; i < records; ++i) {
    ldns_rr* rr = nullptr;
    const ldns_pkt_section section = i < questions ? LDNS_SECTION_QUESTION : LDNS_SECTION_ADDITIONAL;
    if (ldns_wire2rr(&rr, data, wire.size(), &pos, section) != LDNS_STATUS_OK) return Ok{};
    const RrPtr owned(rr);
    if (i >= additionalFrom && ldns_rr_get_type(rr) == LDNS_RR_TYPE_TSIG && ++tsigs > 1) {
      return Error("cannot read the reply: more than one TSIG record");
    }
  }
  return Ok{};
}

Result<PktPtr> readPacket(std::string_view wire) {
  if (auto refused = refuseSecondTsig(wire); !refused) return std::move(refused).error();
  ldns_pkt* pkt = nullptr;
  const ldns_status status =
      ldns_wire2pkt(&pkt, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (status != LDNS_STATUS_OK) {
    return Error(std::string("cannot read the reply: ") + ldns_get_errorstr_by_id(status));
  }
  return PktPtr(pkt);
}

// RFC 2136 section 2.5: class IN adds a record to its RRset, class NONE with TTL 0 deletes it.
Result<std::string> buildUpdate(std::string_view domain, const std::vector<Record>& records,
                                bool deleting) {
  std::unique_ptr<ldns_rr_list, FreeWith<ldns_rr_list_deep_free>> updates(ldns_rr_list_new());
  if (!updates) return Error("cannot build the update message");
  for (const Record& record : records) {
    RrPtr rr(ldns_rr_clone(record.get()));
    if (!rr) return Error("cannot build the update message");
    ldns_rr_set_class(rr.get(), deleting ? LDNS_RR_CLASS_NONE : LDNS_RR_CLASS_IN);
    if (deleting) ldns_rr_set_ttl(rr.get(), 0);
    if (!ldns_rr_list_push_rr(updates.get(), rr.get())) return Error("cannot build the update message");
    rr.release();
  }
  RdfPtr zone(ldns_dname_new_frm_str(fqdn(domain).c_str()));
  if (!zone) {
    return Error("cannot encode the update: the domain \"" + std::string(domain) + "\" is not a DNS name");
  }
  // The packet takes the zone name and copies the update list.
  PktPtr pkt(ldns_update_pkt_new(zone.release(), LDNS_RR_CLASS_IN, nullptr, updates.get(), nullptr));
  if (!pkt) return Error("cannot build the update message");
  ldns_pkt_set_id(pkt.get(), randomId());
  ldns_pkt_set_qr(pkt.get(), false);
  ldns_pkt_set_rd(pkt.get(), false);  // ldns sets it; an update asks for no recursion
  return uncompressedWire(pkt.get());
}

// Signs `message` with the key of the zone entry serving `domain`, sends it and judges the reply.
Result<void> sendMessage(const std::vector<ProviderConfig>& configs, const ProviderOptions& options,
                         std::string_view domain, std::string_view message) {
  auto found = matchingProvider(configs, domain);
  if (!found) return std::move(found).error();
  const ProviderConfig& config = **found;
  if (auto ok = checkFullyQualified("tsig_key_name", config.TsigKeyName); !ok) return ok;
  if (auto ok = checkFullyQualified("tsig_secret_alg", config.TsigSecretAlg); !ok) return ok;
  const auto signer = signerFor(config.TsigKeyName, config.TsigSecretAlg, config.TsigSecret);

  TsigRecord tsig;
  tsig.keyName = config.TsigKeyName;
  tsig.algorithm = config.TsigSecretAlg;
  tsig.timeSigned = static_cast<uint64_t>(options.clock());
  auto emptyMac = tsigWire(tsig);
  if (!emptyMac) return std::move(emptyMac).error();
  const bool tcp = config.Net == "tcp" || message.size() + emptyMac->size() > kMaxUdpMessage;

  auto signedMessage = signMessage(message, "", tsig, *signer);
  if (!signedMessage) return std::move(signedMessage).error();
  auto reply = exchange({config.Nameserver, tcp, options.timeout}, *signedMessage);
  if (!reply) return std::move(reply).error();
  return judgeUpdateReply(*reply, tsig.mac, *signer, options.clock());
}

}  // namespace

Result<void> judgeUpdateReply(std::string_view reply, std::string_view requestMac,
                              const TsigSigner& signer, int64_t now) {
  if (reply.empty()) return Error("no response received");
  auto pkt = readPacket(reply);
  if (!pkt) return std::move(pkt).error();
  auto split = splitTsig(reply);
  if (!split) return std::move(split).error();
  const uint16_t rcode = ldns_pkt_get_rcode(pkt->get());
  if (split->tsig) {
    if (auto verified = verifyReply(*split, requestMac, signer, now); !verified) return verified;
  } else if (rcode == LDNS_RCODE_NOERROR) {
    return Error("unsigned reply to signed update");
  }
  if (rcode != LDNS_RCODE_NOERROR) {
    // A signed refusal may say why in its TSIG error: BADTIME, for a clock outside the fudge.
    const std::string note = split->tsig ? tsigErrorNote(*split->tsig, now) : "";
    return Error("bad return code: " + rcodeMnemonic(rcode) + note);
  }
  return Ok{};
}

Result<std::vector<ServedTxt>> txtAnswers(std::string_view reply) {
  auto pkt = readPacket(reply);
  if (!pkt) return std::move(pkt).error();
  std::vector<ServedTxt> served;
  const ldns_rr_list* answers = ldns_pkt_answer(pkt->get());
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) continue;
    ServedTxt txt;
    for (size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      const ldns_rdf* rdf = ldns_rr_rdf(rr, j);
      // A character-string: one length byte, then the bytes.
      txt.strings.push_back(ldns_rdf_size(rdf) > 1 ? asText(ldns_rdf_data(rdf) + 1, ldns_rdf_size(rdf) - 1) : "");
      txt.text += txt.strings.back();
    }
    served.push_back(std::move(txt));
  }
  return served;
}

Result<void> DNSProvider::Add(std::string_view domain, const std::vector<Record>& records) const {
  auto message = buildUpdate(domain, records, false);
  if (!message) return std::move(message).error();
  return sendMessage(configs_, options_, domain, *message);
}

Result<void> DNSProvider::Delete(std::string_view domain, const std::vector<Record>& records) const {
  auto message = buildUpdate(domain, records, true);
  if (!message) return std::move(message).error();
  return sendMessage(configs_, options_, domain, *message);
}

Result<std::vector<ServedTxt>> DNSProvider::LookupTxtRecords(std::string_view domain) const {
  RdfPtr name(ldns_dname_new_frm_str(fqdn(domain).c_str()));
  if (!name) return Error("cannot encode the query: \"" + std::string(domain) + "\" is not a DNS name");
  PktPtr query(ldns_pkt_query_new(name.release(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return Error("cannot build the query");
  ldns_pkt_set_id(query.get(), randomId());
  auto wire = uncompressedWire(query.get());
  if (!wire) return std::move(wire).error();
  auto reply = exchange({options_.resolver, false, options_.timeout}, *wire);
  if (!reply) return std::move(reply).error();
  return txtAnswers(*reply);
}

Result<std::vector<std::string>> DNSProvider::LookupTxt(std::string_view domain) const {
  auto served = LookupTxtRecords(domain);
  if (!served) return std::move(served).error();
  std::vector<std::string> texts;
  texts.reserve(served->size());
  for (ServedTxt& txt : *served) texts.push_back(std::move(txt.text));
  return texts;
}

}  // namespace zavrin::dns
