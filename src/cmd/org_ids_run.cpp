#include "cmd/org_ids.h"

#include "log/log.h"

namespace zavrin::cmd {

// The command's work arrives in a later build.
int RunOrgIDs(const GlobalOptions&) {
  log::Error("command not available in this build");
  return 1;
}

}  // namespace zavrin::cmd
