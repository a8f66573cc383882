// TSIG (RFC 8945): the digest input, the signers and the signing and checking of messages in
// wire form. HMAC over OpenSSL; names encoded by ldns. Stateless; thread-safe.
// Our own rather than ldns's TSIG code, which lacks hmac-sha224, never matches hmac-sha384
// and checks no time signed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zavrin::dns {

// The fields of one TSIG record; names in presentation form as written, MAC and other data as
// bytes.
struct TsigRecord {
  std::string keyName;
  std::string algorithm;
  uint64_t timeSigned = 0;  // 48 bits on the wire
  uint16_t fudge = 300;
  std::string mac;
  uint16_t originalId = 0;
  uint16_t error = 0;
  std::string otherData;
};

// The algorithm names we sign with; the MD5 name selects Md5provider only when written exactly
// so, the others are compared without regard to case.
inline constexpr std::string_view kHmacMd5 = "hmac-md5.sig-alg.reg.int.";
inline constexpr const char* kAcceptedAlgorithms =
    "hmac-md5.sig-alg.reg.int. (exactly so), hmac-sha1., hmac-sha224., hmac-sha256., "
    "hmac-sha384., hmac-sha512.";

// Signs and checks MACs. Generate returns the MAC of `digestInput` for the record being built;
// Verify checks the MAC that `record` carries against `digestInput`.
class TsigSigner {
 public:
  virtual ~TsigSigner() = default;
  [[nodiscard]] virtual Result<std::string> Generate(std::string_view digestInput,
                                                     const TsigRecord& record) const = 0;
  [[nodiscard]] virtual Result<void> Verify(std::string_view digestInput,
                                            const TsigRecord& record) const = 0;
};

// HMAC-MD5 with one zone's base64 secret, decoded anew on every call. It does not look at the
// record's key or algorithm name.
class Md5provider : public TsigSigner {
 public:
  explicit Md5provider(std::string secret) : secret_(std::move(secret)) {}
  Result<std::string> Generate(std::string_view digestInput, const TsigRecord& record) const override;
  Result<void> Verify(std::string_view digestInput, const TsigRecord& record) const override;

 private:
  std::string secret_;
};

// HMAC-SHA1/224/256/384/512, the algorithm chosen by the record's algorithm name (any letter
// case) and the secret looked up by the record's key name, compared as DNS names are: without
// regard to the case of ASCII letters. The name is sent as written.
class HmacSigner : public TsigSigner {
 public:
  explicit HmacSigner(std::map<std::string, std::string> secrets) : secrets_(std::move(secrets)) {}
  Result<std::string> Generate(std::string_view digestInput, const TsigRecord& record) const override;
  Result<void> Verify(std::string_view digestInput, const TsigRecord& record) const override;

 private:
  Result<std::string> mac(std::string_view digestInput, const TsigRecord& record) const;
  std::map<std::string, std::string> secrets_;
};

// The standard base64 decoding (RFC 4648 alphabet with "=" padding; line breaks skipped).
// The error never shows the input.
[[nodiscard]] Result<std::string> fromBase64(std::string_view text);

// The signer for one zone: Md5provider for the exact MD5 name, else HmacSigner.
std::unique_ptr<TsigSigner> signerFor(const std::string& keyName, const std::string& algorithm,
                                      const std::string& secret);

// Fails with an encoding error naming the field when `name` is not fully qualified.
[[nodiscard]] Result<void> checkFullyQualified(std::string_view field, std::string_view name);

// RFC 8945 section 4.3.3: the TSIG variables, names lower-cased, class ANY, TTL 0.
[[nodiscard]] Result<std::string> tsigVariables(const TsigRecord& record);
// RFC 8945 sections 4.3.1 and 4.3.2: the digest input of a message (without its TSIG record,
// with the original ID). For a reply, `requestMac` (not empty) comes first with its length.
[[nodiscard]] Result<std::string> digestInput(std::string_view message, std::string_view requestMac,
                                              const TsigRecord& record);
// The TSIG record in wire form, names exactly as written and uncompressed.
[[nodiscard]] Result<std::string> tsigWire(const TsigRecord& record);

// `message` (wire form, no TSIG) with the TSIG record of `record` appended and signed; the
// record's MAC and original ID are filled in. A reply passes the MAC of its request as
// `requestMac`, a request passes none. Returns the signed message.
[[nodiscard]] Result<std::string> signMessage(std::string_view message, std::string_view requestMac,
                                              TsigRecord& record, const TsigSigner& signer);

// A message split at its TSIG record: the message as it would be without it (ARCOUNT one less),
// and the record. `tsig` is absent when the message carries none. Fails when the message cannot
// be read or a TSIG record is not the last record.
struct SplitMessage {
  std::string message;
  std::optional<TsigRecord> tsig;
};
[[nodiscard]] Result<SplitMessage> splitTsig(std::string_view wire);

// Checks a signed reply: its MAC over the request MAC and the reply (RFC 8945 section 5.3),
// and its time signed within its fudge of `now` (section 5.2.3).
[[nodiscard]] Result<void> verifyReply(const SplitMessage& reply, std::string_view requestMac,
                                       const TsigSigner& signer, int64_t now);

// The IANA mnemonic of a response code ("REFUSED", "NOTAUTH"); unknown codes as numbers.
std::string rcodeMnemonic(uint16_t code);

// The bad-signature error.
Error badSignature(const TsigRecord& record);

// What a signed error reply's TSIG error adds to "bad return code: %s": for BADTIME the two
// clocks' difference, read from the server's time in the other data, and a hint to check them;
// empty when the record names no error.
std::string tsigErrorNote(const TsigRecord& record, int64_t now);

}  // namespace zavrin::dns
