// The table of the CA commands' plugin, "zavrin-ca.so" (see plugins.h): gen-cert, smime,
// org-ids, the check of ZAVRIN_BASE_URL and the libraries' versions.
#include "client/client.h"
#include "cmd/org_ids.h"
#include "cmd/plugins.h"
#include "cmd/versions.h"

extern "C" const zavrin::cmd::CAPlugin* zavrin_ca_plugin(void) {
  using namespace zavrin;
  static const cmd::CAPlugin table{
      {ZAVRIN_VERSION, sizeof(cmd::CAPlugin)},
      &cmd::RunGenCert,
      &cmd::RunSmime,
      &cmd::RunOrgIDs,
      &client::CheckBaseURL,
      &cmd::LibraryVersions,
  };
  return &table;
}
