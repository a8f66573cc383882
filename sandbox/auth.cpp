/*
 * Signs and checks the credentials behind a sandbox login. Sessions and request tokens live in two
 * in-memory maps under random hex-based keys, and a request token is good only together with the
 * cookie and session id stored beside it. JSON Web Tokens are stored nowhere: IssueToken signs the
 * claims with key_, and VerifyToken recomputes that HMAC over the received text. VerifyToken does
 * not look at the session map, so a caller that needs a live session must pass the returned
 * session id to FindSession. CheckTotp keeps no state, so it does not remember codes already used.
 */
#include "auth.h"

#include <liboath/oath.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "store.h"
#include "wire.h"

namespace zavrin::sandbox {
namespace {

// Returns the raw 32 digest bytes, not hex; they may include zero bytes, hence the string is built
// with an explicit length.
std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string Base64Url(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four input bytes need 4 * 2 + 1 = 9; eight are kept, and stripping
  // "==" leaves six.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> FromBase64Url(const std::string& text) {
  std::string b64 = text;
  for (char& c : b64) {
    // Input must be in the URL alphabet and unpadded: the standard characters '+' and '/' and any
    // '=' are refused rather than tolerated.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // One character left over holds six bits, less than a byte, so no encoder produces such a
  // length.
  if (b64.size() % 4 == 1) return std::nullopt;
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  std::string out(b64.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. Six characters get two '=' and decode to
  // 6 bytes, of which 6 - 2 = 4 are real.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The key lives as long as this object, so tokens signed by an earlier instance fail the signature
// check.
Auth::Auth() : key_(RandomHex(32)) {}

std::string Auth::NewAntiforgeryCookie() { return RandomHex(24); }

std::string Auth::IssueRequestToken(const std::string& cookie, const std::string& session_id) {
  std::string token = "CfDJ8" + Base64Url(RandomHex(24));
  // The binding exists only in this map; the token text says nothing about its cookie or session.
  request_tokens_[token] = {cookie, session_id};
  return token;
}

bool Auth::CheckRequestToken(const std::string& token, const std::string& cookie,
                             const std::string& session_id) const {
  // A successful check does not consume the token, so it can be presented again until Clear. An
  // empty cookie never matches, even if a token was issued for one.
  auto it = request_tokens_.find(token);
  return it != request_tokens_.end() && !cookie.empty() && it->second.first == cookie &&
         it->second.second == session_id;
}

std::string Auth::NewSession(const std::string& email, const std::string& antiforgery_cookie) {
  std::string id = RandomHex(20);
  sessions_[id] = Session{email, antiforgery_cookie};
  return id;
}

const Session* Auth::FindSession(const std::string& id) const {
  auto it = sessions_.find(id);
  // Points into the map, whose nodes do not move on insertion, so the pointer holds until Clear.
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string Auth::IssueToken(const std::string& email, const std::string& session_id,
                             std::optional<time_t> exp) const {
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  time_t now = time(nullptr);
  nlohmann::json claims = {{"sub", email},
                           {"email", email},
                           {"sid", session_id},
                           {"iat", static_cast<long long>(now)},
                           {"iss", "zavrin-sandbox"}};
  if (exp) claims["exp"] = static_cast<long long>(*exp);
  std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  return signing_input + "." + Base64Url(hmacSha256(key_, signing_input));
}

Result<TokenClaims> Auth::VerifyToken(const std::string& token, time_t now) const {
  size_t d1 = token.find('.');
  // Without a first dot, d2 becomes npos too, so the next test covers both cases. For "a.b.c" the
  // dots are at 1 and 3, the signed text is "a.b" and the signature "c".
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    return Error("token is not a JSON Web Token");
  std::string signing_input = token.substr(0, d2);
  auto sig = FromBase64Url(token.substr(d2 + 1));
  std::string want = hmacSha256(key_, signing_input);
  // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // The header's "alg" is not consulted: the signature is checked as HS256 whatever it says.
  if (!sig || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return Error("token signature is invalid");
  auto payload = FromBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  nlohmann::json claims = ParseJson(payload.value_or(""));
  if (!claims.is_object() || !claims.contains("sid") || !claims["sid"].is_string() ||
      !claims.contains("email") || !claims["email"].is_string())
    return Error("token claims are malformed");
  TokenClaims out{claims["email"].get<std::string>(), claims["sid"].get<std::string>(), std::nullopt};
  if (claims.contains("exp") && claims["exp"].is_number()) {
    out.exp = claims["exp"].get<double>();
    // A token whose expiry equals the current second already counts as expired.
    if (*out.exp <= static_cast<double>(now)) return Error("token has expired");
  }
  return out;
}

// Leaves key_ as it is, so tokens signed before still pass VerifyToken although their sessions are
// gone.
void Auth::Clear() {
  request_tokens_.clear();
  sessions_.clear();
}

bool CheckTotp(const std::string& seed, const std::string& code, time_t now) {
  if (seed.empty() || code.size() != 6) return false;
  char* secret = nullptr;
  size_t len = 0;
  if (oath_base32_decode(seed.data(), seed.size(), &secret, &len) != OATH_OK) return false;
  // Window 1: the codes of the previous, current and next 30-second step are accepted.
  int rc = oath_totp_validate(secret, len, now, OATH_TOTP_DEFAULT_TIME_STEP_SIZE, 0, 1, code.c_str());
  // liboath allocates the decoded secret and leaves freeing it to the caller; rc has been taken by
  // now, so both outcomes release it.
  std::free(secret);
  // The validator returns the distance of the matching step, zero or more, and a negative code
  // when nothing matches.
  return rc >= 0;
}

}  // namespace zavrin::sandbox
