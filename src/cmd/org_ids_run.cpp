// The org-ids run handler: the organization IDs of the enterprises an API key may act for.
#include <set>
#include <string>

#include "base/strings.h"
#include "client/apikey.h"
#include "client/client.h"
#include "cmd/org_ids.h"
#include "cmd/smime_output.h"
#include "log/log.h"

namespace zavrin::cmd {

int RunOrgIDs(const GlobalOptions& global) {
  log::RegisterSecret(global.apiKey);
  if (TrimSpace(global.apiKey).empty()) {
    log::Error("api key is required; provide --api-key, ZAVRIN_API_KEY, or config key api_key");
    return 1;
  }
  client::CMv1EnterprisesAnswer answer =
      client::ListCMv1Enterprises(client::BaseURL(global.environment), global.apiKey, global.debug);
  if (!answer.enterprises) {
    // The line shows the error's text only. Its detail holds a second copy of a refusal's body
    // (up to 64 MiB), let go before the body is written; the body and its line feed go out
    // apart, as the trace writer's redaction and escaping make copies of their own.
    const Error shown(answer.enterprises.error().message());
    answer.enterprises = shown;
    if (!answer.body.empty()) {
      log::WriteRaw(answer.body);
      log::WriteRaw("\n");
    }
    log::Error("failed to list enterprises", {{"error", answer.enterprises.error()}});
    return 1;
  }
  std::set<std::string> printed;
  for (const models::CMv1Enterprise& e : *answer.enterprises) {
    const std::string id(TrimSpace(e.OrganizationID));
    if (id.empty() || !printed.insert(id).second) continue;
    // Each id goes out at once, so a reader of the pipe sees it as soon as it is known.
    if (auto written = WriteStandardOutput(id + "\n"); !written) {
      log::Error("failed to write organization id", {{"error", written.error()}});
      return 1;
    }
  }
  if (printed.empty()) {
    log::Error("no organization ids found for this api key");
    return 1;
  }
  return 0;
}

}  // namespace zavrin::cmd
