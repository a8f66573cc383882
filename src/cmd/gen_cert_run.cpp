// The gen-cert run handler: one unattended server-certificate run from CSR to PEM bundle.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "client/client.h"
#include "cmd/gen_cert.h"
#include "cmd/global.h"
#include "log/log.h"
#include "models/models.h"

namespace zavrin::cmd {
namespace {

int fail(std::string_view message, const Error& error) {
  log::Error(message, {{"error", error}});
  return 1;
}

Result<std::string> readStdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// Writes all of `text` to standard output.
Result<void> writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

}  // namespace

int RunGenCert(const GenCertConfig& config, const GlobalOptions& global) {
  std::string csr = config.Csr;
  if (config.Stdin) {
    auto in = readStdin();
    if (!in) return fail("failed to read CSR from stdin", in.error());
    csr = std::move(*in);
  }

  std::vector<std::string> domains = config.Domains;
  if (domains.empty()) {
    log::Info("--domains empty, reading from CSR");
    auto request = client::ParseCSR(csr);
    if (!request) return fail("failed to parse CSR to extract domains", request.error());
    domains = request->dnsNames;
    const std::string& cn = request->commonName;
    if (!cn.empty() && std::find(domains.begin(), domains.end(), cn) == domains.end()) {
      domains.push_back(cn);
    }
  }
  // After the domain extraction: the text parsed above is the one given, the text sent is this.
  csr = ReplaceAll(csr, "\\n", "\n");

  const std::vector<client::ClientOption> options = {client::WithDebug(global.debug),
                                                     client::WithEnvironment(global.environment)};
  auto requester = client::NewClient(config.RequesterEmail, config.RequesterPassword,
                                     config.RequesterTOTPSeed, options);
  if (!requester) return fail("failed to create requester client", requester.error());
  auto validator = client::NewClient(config.ValidatorEmail, config.ValidatorPassword,
                                     config.ValidatorTOTPSeed, options);
  if (!validator) return fail("failed to create validator client", validator.error());

  auto organizations = (*requester)->CheckMatchingOrganization(domains);
  if (!organizations) return fail("failed to check matching organization", organizations.error());
  if (organizations->empty()) {
    log::Error("failed to check matching organization", {{"error", log::Value::Nil()}});
    return 1;
  }
  log::Info("matching organizations", {{"organizations", models::LogValue(*organizations)}});

  auto created = (*requester)->RequestCertificate(domains, csr, config.TransactionType,
                                                  organizations->front());
  if (!created) return fail("failed to request certificate", created.error());
  // Without an id nothing later could find the request again: reviews and certificate alike.
  if (created->TransactionID.empty()) {
    return fail("failed to request certificate", Error("the CA sent no transaction id"));
  }
  const std::string transactionID = created->TransactionID;

  auto reviews = (*validator)->GetPendingReviews();
  if (!reviews) return fail("failed to get pending reviews", reviews.error());
  auto review = std::find_if(reviews->begin(), reviews->end(), [&](const models::ReviewResponse& r) {
    return r.TransactionID == transactionID;
  });
  if (review != reviews->end()) {
    for (const models::ReviewGetDTOs& step : review->ReviewGetDTOs) {
      auto approved = (*validator)->ApproveRequest(step.ReviewID, "Auto Approval", step.ReviewValue);
      if (!approved) return fail("failed to approve request", approved.error());
    }
  }

  if (!config.Quick) {
    auto transactions = (*requester)->GetMyTransactions();
    if (!transactions) return fail("failed to get transactions", transactions.error());
    for (const models::TransactionResponse& t : *transactions) {
      if (t.TransactionID == transactionID && t.IsHighRisk && EqualFold(t.TransactionStatus, "Pending")) {
        log::Error("pending transaction is high risk", {{"transaction", t.TransactionID}});
        return 1;
      }
    }
  }

  auto certificate = (*requester)->GetCertificate(transactionID);
  if (!certificate) return fail("failed to get certificate", certificate.error());
  // A missing, null or empty bundle must not pass for success with nothing on standard output.
  if (certificate->PemBundle.empty()) {
    return fail("failed to get certificate", Error("the CA sent no certificate bundle"));
  }
  if (auto written = writeStdout(certificate->PemBundle); !written) {
    return fail("failed to write certificate", written.error());
  }
  return 0;
}

}  // namespace zavrin::cmd
