// The gen-cert run handler: one unattended server-certificate run from CSR to PEM bundle, on
// standard output or in a file that is replaced only by a complete new bundle.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/write_all.h"
#include "client/client.h"
#include "cmd/deploy_hook.h"
#include "cmd/gen_cert.h"
#include "cmd/gen_cert_output.h"
#include "cmd/global.h"
#include "cmd/login_failure.h"
#include "cmd/smime_output.h"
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

// Writes the bundle whole beside `path` and renames it over `path` only once complete, so a
// failed run leaves the earlier certificate in place. A new file gets mode 0644 (less the umask);
// an existing one keeps its mode and owner.
Result<void> writeFile(const std::string& path, std::string_view bundle) {
  auto staged = NewDiskOutputFiles()->Stage(path, bundle, 0644);
  if (!staged) return std::move(staged).error();
  return (*staged)->Commit();
}

// `path` from the root, so that a hook which changes directory still finds the file.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

}  // namespace

int RunGenCert(const GenCertConfig& config, const GlobalOptions& global, const GenCertOutput& output) {
  std::string csr = config.Csr;
  if (config.Stdin) {
    // At a terminal the read would wait without a word: say once what it waits for.
    if (::isatty(STDIN_FILENO) == 1) {
      log::Info("Reading the CSR from standard input; end it with Ctrl-D");
    }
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

  if (output.renewDays) {
    if (auto current = CurrentCertificate(output.outputPath, domains, *output.renewDays,
                                          std::chrono::system_clock::now())) {
      log::Info("Certificate not due for renewal",
                {{"path", output.outputPath}, {"notAfter", current->notAfter}});
      return 0;
    }
  }

  const std::vector<client::ClientOption> options = {client::WithDebug(global.debug),
                                                     client::WithEnvironment(global.environment)};
  auto requester = client::NewClient(config.RequesterEmail, config.RequesterPassword,
                                     config.RequesterTOTPSeed, options);
  if (!requester) {
    LogLoginFailure("failed to create requester client", requester.error(), config.RequesterEmail,
                    !config.RequesterTOTPSeed.empty());
    return 1;
  }
  auto validator = client::NewClient(config.ValidatorEmail, config.ValidatorPassword,
                                     config.ValidatorTOTPSeed, options);
  if (!validator) {
    LogLoginFailure("failed to create validator client", validator.error(), config.ValidatorEmail,
                    !config.ValidatorTOTPSeed.empty());
    return 1;
  }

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
  if (output.outputPath.empty()) {
    if (auto written = WriteAll(STDOUT_FILENO, certificate->PemBundle, "/dev/stdout"); !written) {
      return fail("failed to write certificate", written.error());
    }
  } else if (auto written = writeFile(output.outputPath, certificate->PemBundle); !written) {
    return fail("failed to write certificate", written.error());
  }

  if (auto leaf = ReadLeaf(certificate->PemBundle)) {
    log::Info("Issued certificate", {{"serial", leaf->serial},
                                     {"notAfter", leaf->notAfter},
                                     {"domains", log::Value::List(domains)}});
  } else {
    // Written as received all the same; a renewal check will find nothing to keep in it.
    log::Warn("Issued bundle holds no readable certificate", {{"error", leaf.error()}});
  }

  if (!output.deployHook.empty()) {
    if (auto ran = RunDeployHook(output.deployHook, absolute(output.outputPath)); !ran) {
      if (const auto* status = ran.error().Find<HookStatus>()) {
        log::Error("Deploy hook failed", {{"status", status->text}});
      } else {
        log::Error("Deploy hook failed", {{"error", ran.error()}});
      }
      return 1;
    }
  }
  return 0;
}

}  // namespace zavrin::cmd
