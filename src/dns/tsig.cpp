/*
 * Signs outgoing DNS messages and takes apart and checks signed replies, all as byte strings in
 * wire form. On the way out, signMessage copies the ID from the message, has digestInput assemble
 * the bytes to authenticate, gets the MAC from a signer and appends what tsigWire encodes. On the
 * way in, splitTsig has to run first: it undoes that append and the ARCOUNT increment, so that
 * verifyReply can rebuild the same digest input for the signer's Verify. Both directions share
 * digestInput, so a change to its layout alters what is signed and what is accepted alike.
 */
#include "dns/tsig.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/strings.h"
#include "dns/ldns_handles.h"
#include "dns/zones.h"

namespace zavrin::dns {
namespace {

constexpr uint16_t kTypeTsig = 250;
constexpr uint16_t kClassAny = 255;

Result<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the real digest size, 16 bytes for MD5 and 64 for SHA-512, so only that part
  // of the maximum-sized buffer is returned.
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    return Error("cannot compute the TSIG MAC");
  }
  return asText(out, len);
}

// Equal length and equal bytes; CRYPTO_memcmp visits every byte whatever it finds.
bool sameMac(std::string_view a, std::string_view b) {
  // The size test has to come first, since the comparison reads a.size() bytes from both sides. It
  // also means that a truncated MAC is refused even when its bytes match as a prefix.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The final dot is part of each name, so "hmac-sha256" without it gives nullptr, which
// HmacSigner::mac reports as an unknown algorithm.
const EVP_MD* shaFor(std::string_view algorithm) {
  if (EqualFold(algorithm, "hmac-sha1.")) return EVP_sha1();
  if (EqualFold(algorithm, "hmac-sha224.")) return EVP_sha224();
  if (EqualFold(algorithm, "hmac-sha256.")) return EVP_sha256();
  if (EqualFold(algorithm, "hmac-sha384.")) return EVP_sha384();
  if (EqualFold(algorithm, "hmac-sha512.")) return EVP_sha512();
  return nullptr;
}

// A name in uncompressed wire form, lower-cased when `canonical`.
Result<std::string> nameWire(std::string_view name, bool canonical) {
  // The view is copied because ldns wants a terminated string. "key." comes out as five bytes: the
  // length 3, the three letters and a zero for the root.
  RdfPtr rdf(ldns_dname_new_frm_str(std::string(name).c_str()));
  if (!rdf) return Error("cannot encode the name \"" + std::string(name) + "\"");
  // The lower-casing works in place, so it must happen before the bytes are copied out.
  if (canonical) ldns_dname2canonical(rdf.get());
  return asText(ldns_rdf_data(rdf.get()), ldns_rdf_size(rdf.get()));
}

// Whether two names are the same DNS name: their canonical wire forms (RFC 4034 section 6.2,
// ASCII letters lower-cased) are equal, so "Key.Example." and "key.example." are one name.
bool sameName(std::string_view a, std::string_view b) {
  // Identical spellings match without being encoded. Otherwise a name that cannot be encoded
  // matches nothing.
  if (a == b) return true;
  auto wa = nameWire(a, true);
  auto wb = nameWire(b, true);
  return wa && wb && *wa == *wb;
}

// Writes the high byte first and drops anything above 48 bits: 300 becomes 00 00 00 00 01 2c.
void appendU48(std::string& out, uint64_t v) {
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string rcodeName(uint16_t code) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",
                                       "REFUSED", "YXDOMAIN", "YXRRSET",  "NXRRSET",  "NOTAUTH",
                                       "NOTZONE"};
  // Codes 0 to 10 index the table directly, so the order of its entries is their numbering: 9
  // gives "NOTAUTH", while 11 passes through the switch and comes out as "11".
  if (code < std::size(kNames)) return kNames[code];
  switch (code) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 22: return "BADTRUNC";
    default: return std::to_string(code);
  }
}

}  // namespace

Result<std::string> fromBase64(std::string_view text) {
  auto decoded = DecodeStdBase64(text);
  if (!decoded) return Error("tsig secret: " + decoded.error().message());
  return decoded;
}

// Shared by both signers so that a mismatch reads the same. The server's code comes from the very
// record whose MAC did not match, so it is a hint and not an authenticated fact.
Error badSignature(const TsigRecord& record) {
  std::string text = "tsig verification failed: bad signature";
  if (record.error != 0) text += " (the server reports " + rcodeName(record.error) + ")";
  return Error(text);
}

std::string tsigErrorNote(const TsigRecord& record, int64_t now) {
  constexpr uint16_t kBadTime = 18;
  if (record.error == 0) return "";
  std::string note = " (the server reports " + rcodeName(record.error);
  if (record.error == kBadTime) {
    // RFC 8945 section 5.2.3: a BADTIME reply carries the server's time in its other data.
    if (record.otherData.size() == 6) {
      int64_t serverTime = 0;
      // The cast to an unsigned byte matters: a char of 0x80 or more could otherwise be
      // sign-extended and overwrite the higher bits already gathered.
      for (const char c : record.otherData) serverTime = (serverTime << 8) | static_cast<uint8_t>(c);
      // Positive when the server is ahead: a server time of 1000400 against a local 1000000 reads
      // "400 seconds ahead of".
      const int64_t ahead = serverTime - now;
      note += ": its clock is " + std::to_string(ahead < 0 ? -ahead : ahead) + " seconds " +
              (ahead < 0 ? "behind" : "ahead of") + " this host's, more than the fudge of " +
              std::to_string(record.fudge) + "; check the clocks";
    } else {
      note += ": the clocks of this host and the server differ by more than the fudge of " +
              std::to_string(record.fudge) + " seconds; check the clocks";
    }
  }
  return note + ")";
}

Result<std::string> Md5provider::Generate(std::string_view digestInput, const TsigRecord&) const {
  auto key = fromBase64(secret_);
  if (!key) return std::move(key).error();
  return hmac(EVP_md5(), *key, digestInput);
}

// Recomputes the MAC and compares it with the one in the record. A secret that does not decode is
// returned as its own error, not as a bad signature.
Result<void> Md5provider::Verify(std::string_view digestInput, const TsigRecord& record) const {
  auto mac = Generate(digestInput, record);
  if (!mac) return std::move(mac).error();
  if (!sameMac(*mac, record.mac)) return badSignature(record);
  return Ok{};
}

Result<std::string> HmacSigner::mac(std::string_view digestInput, const TsigRecord& record) const {
  // A server may sign its reply with the key's name in the letter case it holds it in.
  auto secret = secrets_.begin();
  while (secret != secrets_.end() && !sameName(secret->first, record.keyName)) ++secret;
  if (secret == secrets_.end()) {
    return Error("tsig verification failed: no secret for the key name \"" + record.keyName + "\"");
  }
  auto key = fromBase64(secret->second);
  if (!key) return std::move(key).error();
  const EVP_MD* md = shaFor(record.algorithm);
  if (md == nullptr) {
    return Error("unknown TSIG algorithm \"" + record.algorithm + "\"; accepted: " + kAcceptedAlgorithms);
  }
  return hmac(md, *key, digestInput);
}

Result<std::string> HmacSigner::Generate(std::string_view digestInput, const TsigRecord& record) const {
  return mac(digestInput, record);
}

Result<void> HmacSigner::Verify(std::string_view digestInput, const TsigRecord& record) const {
  auto expected = mac(digestInput, record);
  if (!expected) return std::move(expected).error();
  if (!sameMac(*expected, record.mac)) return badSignature(record);
  return Ok{};
}

std::unique_ptr<TsigSigner> signerFor(const std::string& keyName, const std::string& algorithm,
                                      const std::string& secret) {
  // An MD5 name in another letter case goes to HmacSigner, which is built without complaint and
  // fails only once a MAC is asked for.
  if (algorithm == kHmacMd5) return std::make_unique<Md5provider>(secret);
  return std::make_unique<HmacSigner>(std::map<std::string, std::string>{{keyName, secret}});
}

Result<void> checkFullyQualified(std::string_view field, std::string_view name) {
  if (isFqdn(name)) return Ok{};
  return Error("cannot encode the update: " + std::string(field) + " \"" + std::string(name) +
               "\" is not fully qualified; write it with the final dot: \"" + std::string(name) +
               ".\"");
}

// Signer and verifier must produce these bytes identically, so the order of the fields is fixed.
// The MAC is left out because it is the result, and the original ID because it enters through the
// message header in digestInput.
Result<std::string> tsigVariables(const TsigRecord& record) {
  auto key = nameWire(record.keyName, true);
  if (!key) return std::move(key).error();
  auto algorithm = nameWire(record.algorithm, true);
  if (!algorithm) return std::move(algorithm).error();
  std::string out = *key;
  appendU16(out, kClassAny);
  out.append(4, '\0');  // TTL
  out += *algorithm;
  appendU48(out, record.timeSigned);
  appendU16(out, record.fudge);
  appendU16(out, record.error);
  appendU16(out, static_cast<uint16_t>(record.otherData.size()));
  out += record.otherData;
  return out;
}

Result<std::string> digestInput(std::string_view message, std::string_view requestMac,
                                const TsigRecord& record) {
  auto variables = tsigVariables(record);
  if (!variables) return std::move(variables).error();
  std::string out;
  if (!requestMac.empty()) {
    // The length prefix is two bytes, so a 32-byte request MAC adds 00 20 and then its bytes, 34
    // in all.
    appendU16(out, static_cast<uint16_t>(requestMac.size()));
    out += requestMac;
  }
  out += message;
  // Puts the original ID over the header's ID, which a forwarder may have changed since signing.
  // The offset is counted back from the end, giving 34 after a 32-byte request MAC and 0 without
  // one, so this must happen before the variables are appended.
  if (message.size() >= 2) writeU16(out, out.size() - message.size(), record.originalId);
  out += *variables;
  return out;
}

Result<std::string> tsigWire(const TsigRecord& record) {
  auto owner = nameWire(record.keyName, false);
  if (!owner) return std::move(owner).error();
  auto algorithm = nameWire(record.algorithm, false);
  if (!algorithm) return std::move(algorithm).error();
  // The record data is built separately because its length has to be written ahead of it.
  std::string rdata = *algorithm;
  appendU48(rdata, record.timeSigned);
  appendU16(rdata, record.fudge);
  appendU16(rdata, static_cast<uint16_t>(record.mac.size()));
  rdata += record.mac;
  appendU16(rdata, record.originalId);
  appendU16(rdata, record.error);
  appendU16(rdata, static_cast<uint16_t>(record.otherData.size()));
  rdata += record.otherData;
  std::string out = *owner;
  appendU16(out, kTypeTsig);
  appendU16(out, kClassAny);
  out.append(4, '\0');  // TTL
  appendU16(out, static_cast<uint16_t>(rdata.size()));
  return out + rdata;
}

Result<std::string> signMessage(std::string_view message, std::string_view requestMac,
                                TsigRecord& record, const TsigSigner& signer) {
  // This guards the reads and writes below, at offset 0 for the ID and offset 10 for ARCOUNT.
  if (message.size() < LDNS_HEADER_SIZE) return Error("cannot sign a message shorter than its header");
  // Must be set before digestInput runs, which writes this value into the digested header.
  record.originalId = readU16(message, 0);
  auto input = digestInput(message, requestMac, record);
  if (!input) return std::move(input).error();
  auto mac = signer.Generate(*input, record);
  if (!mac) return std::move(mac).error();
  // tsigWire encodes this MAC, and the caller finds it in the record afterwards, to pass as
  // requestMac when checking the reply.
  record.mac = std::move(*mac);
  auto tsig = tsigWire(record);
  if (!tsig) return std::move(tsig).error();
  std::string out(message);
  // Raised only after the MAC is computed, because the digest covers the message as it was without
  // the TSIG record.
  writeU16(out, 10, static_cast<uint16_t>(readU16(out, 10) + 1));  // ARCOUNT
  return out + *tsig;
}

Result<SplitMessage> splitTsig(std::string_view wire) {
  if (wire.size() < LDNS_HEADER_SIZE) return Error("cannot read the reply: shorter than a DNS header");
  const auto* data = reinterpret_cast<const uint8_t*>(wire.data());
  const size_t questions = readU16(wire, 4);
  const size_t records = size_t{readU16(wire, 6)} + readU16(wire, 8) + readU16(wire, 10);
  size_t pos = LDNS_HEADER_SIZE;
  size_t lastStart = pos;
  RrPtr last;
  for (size_t i = 0; i < questions + records; ++i) {
    const bool question = i < questions;
    // Tested before the next record is parsed, so a TSIG record with anything after it fails here,
    // while one at the very end never reaches this test.
    if (!question && last && ldns_rr_get_type(last.get()) == LDNS_RR_TYPE_TSIG) {
      return Error("cannot read the reply: a TSIG record that is not the last record");
    }
    lastStart = pos;
    ldns_rr* rr = nullptr;
    // Moves pos past the entry. Question entries have no TTL or data and need their own section
    // value; the other three sections share one format, so a single value serves them.
    const ldns_status status = ldns_wire2rr(&rr, data, wire.size(), &pos,
                                            question ? LDNS_SECTION_QUESTION : LDNS_SECTION_ADDITIONAL);
    if (status != LDNS_STATUS_OK) {
      return Error(std::string("cannot read the reply: ") + ldns_get_errorstr_by_id(status));
    }
    last.reset(rr);
    // A question may itself ask for type TSIG; forgetting it keeps it from being mistaken for the
    // record.
    if (question) last.reset();
  }
  SplitMessage split;
  // A nonzero ARCOUNT shows that the last record is in the additional section, and keeps the
  // decrement below from wrapping 0 to 65535.
  const bool hasTsig = readU16(wire, 10) > 0 && last && ldns_rr_get_type(last.get()) == LDNS_RR_TYPE_TSIG;
  if (!hasTsig) {
    split.message = std::string(wire);
    return split;
  }
  const ldns_rr* rr = last.get();
  // With seven fields confirmed, the indexes 0 to 6 used below exist.
  if (ldns_rr_rd_count(rr) != 7) return Error("cannot read the reply: a TSIG record without its fields");
  auto presentation = [](const ldns_rdf* rdf) {
    std::unique_ptr<char, FreeWith<free>> text(ldns_rdf2str(rdf));
    return std::string(text ? text.get() : "");
  };
  auto int16Data = [](const ldns_rdf* rdf) {
    // ldns keeps the two-byte length in front of these fields' data, so it is skipped here.
    return ldns_rdf_size(rdf) < 2 ? std::string() : asText(ldns_rdf_data(rdf) + 2, ldns_rdf_size(rdf) - 2);
  };
  TsigRecord t;
  t.keyName = presentation(ldns_rr_owner(rr));
  t.algorithm = presentation(ldns_rr_rdf(rr, 0));
  const ldns_rdf* time = ldns_rr_rdf(rr, 1);
  if (ldns_rdf_size(time) != 6) return Error("cannot read the reply: a TSIG time that is not 6 bytes");
  for (size_t i = 0; i < 6; ++i) t.timeSigned = (t.timeSigned << 8) | ldns_rdf_data(time)[i];
  t.fudge = ldns_rdf2native_int16(ldns_rr_rdf(rr, 2));
  t.mac = int16Data(ldns_rr_rdf(rr, 3));
  t.originalId = ldns_rdf2native_int16(ldns_rr_rdf(rr, 4));
  t.error = ldns_rdf2native_int16(ldns_rr_rdf(rr, 5));
  t.otherData = int16Data(ldns_rr_rdf(rr, 6));
  // lastStart is where the TSIG record begins, so the cut keeps everything before it.
  split.message = std::string(wire.substr(0, lastStart));
  writeU16(split.message, 10, static_cast<uint16_t>(readU16(wire, 10) - 1));
  split.tsig = std::move(t);
  return split;
}

Result<void> verifyReply(const SplitMessage& reply, std::string_view requestMac,
                         const TsigSigner& signer, int64_t now) {
  // The caller must already have found that the reply carries a TSIG record, since it is
  // dereferenced here unconditionally.
  const TsigRecord& t = *reply.tsig;
  auto input = digestInput(reply.message, requestMac, t);
  if (!input) return std::move(input).error();
  // The MAC goes first because the time and fudge tested below come from the record itself and
  // mean something only once it is authenticated.
  if (auto verified = signer.Verify(*input, t); !verified) return verified;
  const int64_t skew = now - static_cast<int64_t>(t.timeSigned);
  if (skew > t.fudge || -skew > t.fudge) {
    return Error("tsig verification failed: bad time (the reply was signed " +
                 std::to_string(skew < 0 ? -skew : skew) + " seconds away from this host's clock; its fudge is " +
                 std::to_string(t.fudge) + ")");
  }
  return Ok{};
}

std::string rcodeMnemonic(uint16_t code) { return rcodeName(code); }

}  // namespace zavrin::dns
