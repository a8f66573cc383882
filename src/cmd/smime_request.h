// The parts of the smime run that decide what is asked of the CA: the pickup password and the
// one-row bulk request. Single-threaded, like the run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "client/bulk_csv.h"
#include "cmd/smime.h"

namespace zavrin::cmd {

// Fills `out` with bytes from a cryptographically secure source.
using RandomSource = std::function<Result<void>(std::span<unsigned char> out)>;

// The operating system's secure random source (getrandom(2)).
[[nodiscard]] Result<void> OSRandom(std::span<unsigned char> out);

// The first n characters of the URL-safe Base64 encoding (A-Z a-z 0-9 - _) of n random bytes;
// for n = 16 that is 96 random bits and never a "=". Fails when the source fails.
[[nodiscard]] Result<std::string> generateRandomPassword(size_t n, const RandomSource& random = OSRandom);

// Decides config.PickupPassword: dropped when a CSR is given (the CA makes no key then), kept
// when given, else a fresh 16-character password. Logs which, never the password itself, and
// registers the password as a secret. Returns whether the password was generated; fails only
// when the random source does.
[[nodiscard]] Result<bool> resolvePickupPassword(GenCertSmimeConfig& config,
                                                 const RandomSource& random = OSRandom);

// The one-row request, each field taken unchanged from the record; Email2 and Email3 empty.
client::SmimeBulkRequest buildSmimeBulkRequest(const GenCertSmimeConfig& config);

// The steps both modes share before their request: resolvePickupPassword (on failure logs
// ERROR "failed to resolve pickup password" and returns nothing; `generated` tells whether the
// password was made here), then buildSmimeBulkRequest.
std::optional<client::SmimeBulkRequest> PrepareSmimeRequest(GenCertSmimeConfig& config, bool& generated,
                                                            const RandomSource& random = OSRandom);

}  // namespace zavrin::cmd
