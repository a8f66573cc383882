// The smime run handler: one S/MIME certificate for one mail address, through an enterprise API
// key or an administrator's login session, handed to the output writer.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "client/apikey.h"
#include "client/client.h"
#include "cmd/login_failure.h"
#include "cmd/smime.h"
#include "cmd/smime_output.h"
#include "cmd/smime_request.h"
#include "extract/zip_extract.h"
#include "log/log.h"
#include "models/models.h"

namespace zavrin::cmd {
namespace {

int fail(std::string_view message, const Error& error) {
  log::Error(message, {{"error", error}});
  return 1;
}

// A response body the CA sent with a refusal, shown to the user as it stands. The body and its
// line feed go out apart: an answer may be tens of MiB, and the redaction and escaping of the
// trace writer make copies of their own.
void writeBody(const std::string& body) {
  log::WriteRaw(body);
  log::WriteRaw("\n");
}

// The organisation id of API-key mode: the configured one as it stands, else the one id the
// key's enterprises list holds. On failure logs and returns nothing.
std::optional<std::string> organizationID(const GlobalOptions& global, const std::string& baseURL) {
  if (!TrimSpace(global.organizationID).empty()) return global.organizationID;
  log::Info("No organization id provided; attempting autodiscovery via /cm/v1/admin/enterprises");
  client::CMv1EnterprisesAnswer answer = client::ListCMv1Enterprises(baseURL, global.apiKey, global.debug);
  if (!answer.enterprises) {
    // Only the error's text is logged: its detail's copy of a refusal's body (up to 64 MiB) is
    // let go before the body is written.
    const Error shown(answer.enterprises.error().message());
    answer.enterprises = shown;
    if (!answer.body.empty()) writeBody(answer.body);
    fail("failed to autodiscover organization id", shown);
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const models::CMv1Enterprise& e : *answer.enterprises) {
    // Blank ids name no organisation.
    const std::string id(TrimSpace(e.OrganizationID));
    if (!id.empty()) ids.insert(id);
  }
  if (ids.empty()) {
    log::Error("no organization ids available for this api key; provide an organization-id or run "
               "'zavrin --api-key ... org-ids'");
    return std::nullopt;
  }
  if (ids.size() > 1) {
    log::Error("multiple organization ids available; provide an organization-id or run "
               "'zavrin --api-key ... org-ids' to list options");
    return std::nullopt;
  }
  log::Info("Autodiscovered organization id", {{"organization_id", *ids.begin()}});
  return *ids.begin();
}

int runAPIKeyMode(GenCertSmimeConfig& config, const GlobalOptions& global, const SmimeOutputOptions& output) {
  log::Info("Using API-key mode for S/MIME bulk issuance");
  const std::string baseURL = client::BaseURL(global.environment);
  auto orgID = organizationID(global, baseURL);
  if (!orgID) return 1;
  log::Debug("Using organization id", {{"organization_id", *orgID}});

  bool generated = false;
  auto request = PrepareSmimeRequest(config, generated);
  if (!request) return 1;
  auto archive = client::CreateCMv1SmimeBulkZip(baseURL, global.apiKey, *orgID, global.debug, *request);
  if (!archive) {
    const Error& e = archive.error();
    if (const auto* code = e.Find<client::UnexpectedResponseCodeError>()) {
      writeBody(code->Body);
      return 1;
    }
    if (const auto* type = e.Find<client::UnexpectedResponseContentTypeError>()) {
      writeBody(type->Body);
      return 1;
    }
    return fail("failed to request certificate", e);
  }

  SmimeMaterial material;
  const std::string type = SmimeOutputType(output.outputType);
  if (type == "pem") {
    auto pem = extract::ExtractFirstCertificatePEMFromZip(*archive, config.PickupPassword);
    if (!pem) return fail("failed to extract certificate from zip", pem.error());
    material.certificate = std::move(pem->certificate);
    material.privateKey = std::move(pem->privateKey);
  } else if (type == "pkcs") {
    auto pkcs = extract::ExtractPKCSFromZip(*archive);
    if (!pkcs) return fail("failed to extract PKCS file from zip", pkcs.error());
    material.pkcsBytes = std::move(pkcs->data);
    material.pkcsExtension = std::move(pkcs->kind);
  }
  material.zipBytes = std::move(*archive);
  auto files = NewDiskOutputFiles();
  return handleSmimeOutput(material, output, generated ? config.PickupPassword : "", SmimeOutputSeams{*files});
}

// The certificate and its unencrypted key out of a session answer's PKCS#12 (Base64), read
// exactly as the PKCS#12 member of an API-key archive is: the certificate of the key, under the
// same limits. On failure logs ERROR "failed to decode pkcs12 data" and returns nothing.
std::optional<extract::CertificatePEM> pemFromPKCS12(const std::string& pkcs12, const std::string& password) {
  auto der = DecodeStdBase64(pkcs12);
  if (!der) {
    fail("failed to decode pkcs12 data", der.error());
    return std::nullopt;
  }
  auto archive = BuildSingleEntryZip("smime.p12", *der);
  if (!archive) {
    fail("failed to decode pkcs12 data", archive.error());
    return std::nullopt;
  }
  auto pem = extract::ExtractFirstCertificatePEMFromZip(*archive, password);
  if (!pem) {
    fail("failed to decode pkcs12 data", pem.error());
    return std::nullopt;
  }
  return std::move(*pem);
}

int runSessionMode(GenCertSmimeConfig& config, const GlobalOptions& global, const SmimeOutputOptions& output) {
  if (TrimSpace(config.RequesterEmail).empty() || TrimSpace(config.RequesterPassword).empty() ||
      TrimSpace(config.RequesterTOTPSeed).empty()) {
    log::Error("requester credentials are required when no api key is provided (requester-email, "
               "requester-password, requester-totp-seed)");
    return 1;
  }
  auto requester = client::NewClient(config.RequesterEmail, config.RequesterPassword, config.RequesterTOTPSeed,
                                     {client::WithDebug(global.debug), client::WithEnvironment(global.environment)});
  if (!requester) {
    LogLoginFailure("failed to create requester client", requester.error(), config.RequesterEmail,
                    !config.RequesterTOTPSeed.empty());
    return 1;
  }

  const size_t at = config.Email.rfind('@');
  if (at == std::string::npos) {
    log::Error("Invalid email address provided.", {{"address", config.Email}});
    return 1;
  }
  const std::vector<std::string> domains = {config.Email.substr(at + 1)};
  log::Info("Email Domain:", {{"domain", log::Value::List(domains)}});

  auto organizations = (*requester)->CheckMatchingOrganization(domains);
  if (!organizations) return fail("failed to check matching organization", organizations.error());
  if (organizations->empty()) {
    log::Error("failed to check matching organization", {{"error", log::Value::Nil()}});
    return 1;
  }
  log::Debug("matching organizations", {{"organizations", models::LogValue(*organizations)}});

  bool generated = false;
  auto request = PrepareSmimeRequest(config, generated);
  if (!request) return 1;
  auto response = (*requester)->RequestSmimeBulkCertificates(organizations->front().ID, *request);
  if (!response) return fail("failed to request certificate", response.error());

  SmimeMaterial material;
  material.certificate = std::move(response->Certificate);
  // Without a CSR the CA made the key and sealed it with the pickup password; the certificate
  // alone would be of no use, so pem prints both, as in API-key mode.
  if (SmimeOutputType(output.outputType) == "pem" && TrimSpace(config.Csr).empty() && !response->Pkcs12.empty()) {
    auto pem = pemFromPKCS12(response->Pkcs12, config.PickupPassword);
    if (!pem) return 1;
    material.certificate = std::move(pem->certificate);
    material.privateKey = std::move(pem->privateKey);
  }
  material.pkcs7 = std::move(response->Pkcs7);
  material.pkcs12 = std::move(response->Pkcs12);
  auto files = NewDiskOutputFiles();
  return handleSmimeOutput(material, output, generated ? config.PickupPassword : "", SmimeOutputSeams{*files});
}

}  // namespace

int RunSmime(GenCertSmimeConfig config, const GlobalOptions& global, const SmimeOutputOptions& output) {
  for (std::string_view secret : {std::string_view(global.apiKey), std::string_view(config.RequesterPassword),
                                   std::string_view(config.RequesterTOTPSeed), std::string_view(config.PickupPassword)}) {
    log::RegisterSecret(secret);
  }
  if (config.Email.empty()) {
    log::Error("'emails' is required at the moment.");
    return 1;
  }
  // A PEM text given on one line carries its line breaks as the two characters \ and n.
  config.Csr = ReplaceAll(config.Csr, "\\n", "\n");
  if (!TrimSpace(global.apiKey).empty()) return runAPIKeyMode(config, global, output);
  return runSessionMode(config, global, output);
}

}  // namespace zavrin::cmd
