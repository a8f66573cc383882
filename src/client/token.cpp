#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/json_bounds.h"
#include "base/strings.h"
#include "client/session.h"

namespace zavrin::client {

namespace {

// RFC 7515 section 2: base64url without padding; "=" at the end is tolerated.
std::optional<std::string> decodeSegment(std::string_view seg) {
  while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
  auto decoded = DecodeRawURLBase64(seg);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Result<nlohmann::json> decodeObject(std::string_view seg, const char* what) {
  auto raw = decodeSegment(seg);
  if (!raw) return Error(std::string("token is malformed: could not base64 decode ") + what);
  // The claims are held to the bounds of every JSON text from outside; the refusal says why.
  if (auto bounded = CheckJSONBounds(*raw); !bounded) {
    return Error(std::string("token is malformed: could not JSON decode ") + what + ": " +
                     bounded.error().message(),
                 bounded.error());
  }
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Error(std::string("token is malformed: could not JSON decode ") + what);
  }
  if (!j.is_object()) {
    return Error(std::string("token is malformed: ") + what + " is not a JSON object");
  }
  return j;
}

}  // namespace

std::string cleanToken(std::string_view body) {
  std::string_view t = TrimSpace(body);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

Result<log::WideTime> tokenExpiry(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Error("token is malformed: token contains an invalid number of segments");
  }
  auto header = decodeObject(parts[0], "header");
  if (!header) return header.error();
  auto claims = decodeObject(parts[1], "claim");
  if (!claims) return claims.error();

  auto exp = claims->find("exp");
  if (exp == claims->end() || exp->is_null()) return Error("token has no expiry claim");
  if (!exp->is_number()) return Error("token has invalid claims: exp claim has a wrong type");
  double seconds = exp->get<double>();
  if (seconds == 0) return Error("token has no expiry claim");
  // Seconds are kept as the double they were read as, so that a far-future claim such as
  // 9999999999 holds. The JSON reader refuses numbers past the double's range; the check for
  // infinity only keeps that promise here.
  if (!std::isfinite(seconds)) return Error("token has invalid claims: exp is out of range");
  return log::WideTime(std::chrono::duration<double>(seconds));
}

Result<std::string> totpCode(std::string_view seed, std::chrono::system_clock::time_point now) {
  static const int init = oath_init();
  if (init != OATH_OK) return Error(std::string("cannot set up liboath: ") + oath_strerror(init));

  std::string secret(TrimSpace(seed));
  secret.append((8 - secret.size() % 8) % 8, '=');
  for (char& c : secret) c = AsciiUpper(c);  // in place: the seed is wiped below
  char* key = nullptr;
  size_t keyLen = 0;
  // liboath skips white space inside the text; RFC 4648 section 3.3 has it rejected, as every
  // character outside the alphabet.
  const bool alphabet = secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=") ==
                        std::string::npos;
  int rc = alphabet ? oath_base32_decode(secret.data(), secret.size(), &key, &keyLen)
                    : OATH_INVALID_BASE32;
  OPENSSL_cleanse(secret.data(), secret.size());
  if (rc != OATH_OK) {
    std::free(key);
    return Error("Decoding of secret as base32 failed.");
  }
  // RFC 6238 section 4: counter = floor(unix time / 30), six digits.
  char code[7] = {0};
  time_t t = std::chrono::system_clock::to_time_t(now);
  rc = oath_totp_generate(key != nullptr ? key : "", keyLen, t, 30, 0, 6, code);
  if (key != nullptr) {
    OPENSSL_cleanse(key, keyLen);
    std::free(key);
  }
  if (rc != OATH_OK) return Error(std::string("cannot compute TOTP code: ") + oath_strerror(rc));
  return std::string(code);
}

}  // namespace zavrin::client
