// org-ids: lists the organization IDs available to an API key.
#pragma once

#include "cmd/global.h"

namespace zavrin::cmd {

// The org-ids run handler: prints one organization ID per line. Returns the exit status.
int RunOrgIDs(const GlobalOptions& global);

}  // namespace zavrin::cmd
