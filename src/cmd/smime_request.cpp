/*
 * Settles the pickup password, then copies the configuration into the one-row request.
 * PrepareSmimeRequest runs the two steps in that order because the first changes the config in
 * place and the second reads the result. Random bytes come through a function passed in by the
 * caller, and its error travels up as a Result until PrepareSmimeRequest logs it and returns
 * nothing.
 */
#include "cmd/smime_request.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "log/log.h"

namespace zavrin::cmd {

Result<void> OSRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes; `out` is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return Error(std::string("read random source: ") + std::strerror(errno));
    }
    // getrandom may deliver less than asked: 10 bytes of 16 leave a span of 6 for the next round.
    out = out.subspan(static_cast<size_t>(n));
  }
  return Ok{};
}

Result<std::string> generateRandomPassword(size_t n, const RandomSource& random) {
  std::vector<unsigned char> bytes(n);
  if (auto r = random(bytes); !r) return std::move(r).error();
  // Only the first n characters are kept; the encoding of n bytes is longer than n for every
  // n > 0, so the padding never survives.
  std::string out = EncodeURLBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  std::fill(bytes.begin(), bytes.end(), 0);
  // resize only shortens the string, so the cut-off characters are overwritten first; for n = 16
  // they encode the last 4 bytes.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), '\0');
  out.resize(n);
  return out;
}

Result<bool> resolvePickupPassword(GenCertSmimeConfig& config, const RandomSource& random) {
  // Trimming serves this test only: a CSR of blanks counts as absent, but config.Csr keeps its
  // blanks.
  if (!TrimSpace(config.Csr).empty()) {
    if (!config.PickupPassword.empty()) log::Info("Pickup password is ignored when a CSR is provided");
    config.PickupPassword.clear();
    return false;
  }
  if (!config.PickupPassword.empty()) {
    log::RegisterSecret(config.PickupPassword);
    log::Info("Using provided pickup password");
    return false;
  }
  auto password = generateRandomPassword(16, random);
  if (!password) return std::move(password).error();
  config.PickupPassword = std::move(*password);
  log::RegisterSecret(config.PickupPassword);
  // The password itself is never logged: the pkcs and zip outputs write it to a file of its own.
  log::Info("Generated random pickup password");
  return true;
}

client::SmimeBulkRequest buildSmimeBulkRequest(const GenCertSmimeConfig& c) {
  client::SmimeBulkRequest r;
  r.FriendlyName = c.FriendlyName;
  r.Email = c.Email;
  r.GivenName = c.GivenName;
  r.Surname = c.SurName;
  r.PickupPassword = c.PickupPassword;
  r.CertType = c.CertType;
  r.CSR = c.Csr;
  return r;
}

std::optional<client::SmimeBulkRequest> PrepareSmimeRequest(GenCertSmimeConfig& config, bool& generated,
                                                            const RandomSource& random) {
  auto resolved = resolvePickupPassword(config, random);
  if (!resolved) {
    log::Error("failed to resolve pickup password", {{"error", resolved.error()}});
    return std::nullopt;
  }
  // Reached only on success; after a failure the caller's flag keeps its old value.
  generated = *resolved;
  client::SmimeBulkRequest request = buildSmimeBulkRequest(config);
  log::Debug("CSR logged:", {{"csr", request.CSR}});
  return request;
}

}  // namespace zavrin::cmd
