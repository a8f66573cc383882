// Session security of the sandbox: anti-forgery cookie and request tokens, login sessions,
// HS256 JSON Web Tokens with a key made at start-up, and TOTP checks. Not thread-safe; the
// caller holds the sandbox lock.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace zavrin::sandbox {

inline const char* const kAntiforgeryCookie = ".AspNetCore.Antiforgery.zavrin";
inline const char* const kSessionCookie = "ZavrinSession";

struct Session {
  std::string email;
  std::string antiforgery_cookie;
};

struct TokenClaims {
  std::string email;
  std::string session_id;
  std::optional<double> exp;
};

class Auth {
 public:
  Auth();

  // A fresh value for the anti-forgery cookie.
  std::string NewAntiforgeryCookie();
  // A request token bound to the anti-forgery cookie and to a session (empty: anonymous).
  std::string IssueRequestToken(const std::string& cookie, const std::string& session_id);
  // True when `token` was issued for exactly this cookie and session.
  bool CheckRequestToken(const std::string& token, const std::string& cookie,
                         const std::string& session_id) const;

  std::string NewSession(const std::string& email, const std::string& antiforgery_cookie);
  const Session* FindSession(const std::string& id) const;

  // An HS256 token for the session; `exp` absent leaves the claim out.
  std::string IssueToken(const std::string& email, const std::string& session_id,
                         std::optional<time_t> exp) const;
  // Checks form, signature and expiry (when the token has one) against `now`.
  Result<TokenClaims> VerifyToken(const std::string& token, time_t now) const;

  // Forgets every session and request token.
  void Clear();

 private:
  std::string key_;
  std::map<std::string, std::pair<std::string, std::string>> request_tokens_;
  std::map<std::string, Session> sessions_;
};

// RFC 6238 check of a six-digit `code` for the normalised base32 `seed` at `now`, with a time
// step of 30 s and one step of skew either way.
bool CheckTotp(const std::string& seed, const std::string& code, time_t now);

// Base64url without padding (RFC 7515 section 2) and its inverse (nullopt on bad input).
std::string Base64Url(const std::string& data);
std::optional<std::string> FromBase64Url(const std::string& text);

}  // namespace zavrin::sandbox
