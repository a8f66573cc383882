#include "cmd/smime_request.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "log/log.h"

namespace zavrin::cmd {

Result<void> OSRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read random source: ") + std::strerror(errno));
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return Ok{};
}

Result<std::string> generateRandomPassword(size_t n, const RandomSource& random) {
  std::vector<unsigned char> bytes(n);
  if (auto r = random(bytes); !r) return std::move(r).error();
  // RFC 4648 section 5. Only the first n characters are kept, and the encoding of n bytes is
  // longer than n for every n > 0, so the padding never survives and is not written.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(n + 3);
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    const size_t chars = i + 2 < n ? 4 : i + 1 < n ? 3 : 2;
    for (size_t c = 0; c < chars; ++c) out.push_back(kAlphabet[(v >> (18 - 6 * c)) & 0x3f]);
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  out.resize(n);
  return out;
}

Result<bool> resolvePickupPassword(GenCertSmimeConfig& config, const RandomSource& random) {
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
  generated = *resolved;
  client::SmimeBulkRequest request = buildSmimeBulkRequest(config);
  log::Debug("CSR logged:", {{"csr", request.CSR}});
  return request;
}

}  // namespace zavrin::cmd
