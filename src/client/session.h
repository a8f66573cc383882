// The pieces of a session login (module-internal): the anti-forgery token page, the bearer
// token and the TOTP code. Each is a plain function, safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http.h"
#include "log/time.h"

namespace zavrin::client {

// GETs `url` with the session's headers and cookies and returns the anti-forgery token of the
// page (empty when it has none). Fails only when the request is not sent or the page does not
// parse; the status code is not looked at.
[[nodiscard]] Result<std::string> getVerificationToken(http::Session& client,
                                                       const std::string& url);

// Bounds on parsing a token page, far above any real login page.
struct PageLimits {
  size_t maxBytes = size_t{2} << 20;          // of the page, after trimming
  size_t maxDepth = 1000;                     // elements nested in one another
  size_t nameBytes = size_t{64} << 10;        // the parser's table of distinct tag and
                                              // attribute names (a real page needs a few KB)
  std::chrono::milliseconds parseTime{2000};  // processor time of the parse (not wall time)
};

// The first non-empty value of an <input name="__RequestVerificationToken"> in the HTML page
// (depth-first, each element before its children), or empty. The page is parsed in-process, as
// a stream on the calling thread, within `limits` (see page.cpp); safe to call from several
// threads at once. A page beyond `limits`, or one the parser cannot take, fails with a text
// starting "token page ".
[[nodiscard]] Result<std::string> findVerificationToken(std::string_view html,
                                                        const PageLimits& limits = {});

// The bearer token of a login answer: the body trimmed, then double quotes removed from both
// ends.
std::string cleanToken(std::string_view body);

// The expiry ("exp", seconds since the epoch, fractions allowed, any finite number) of a JSON
// Web Token, read without verifying the signature. Fails when the token is malformed or "exp"
// is missing, 0 or not a number. Log it with log::TimeText: it may lie beyond the
// range of system_clock::time_point.
[[nodiscard]] Result<log::WideTime> tokenExpiry(std::string_view token);

// The six-digit RFC 6238 code (30-second step, HMAC-SHA-1) of a base32 seed at time `now`.
// The seed is trimmed, padded with "=" to a multiple of 8 and upper-cased before decoding;
// one that does not decode fails with "Decoding of secret as base32 failed.".
[[nodiscard]] Result<std::string> totpCode(std::string_view seed,
                                           std::chrono::system_clock::time_point now);

}  // namespace zavrin::client
