#include "cmd/commands.h"
#include "cmd/org_ids.h"

namespace zavrin::cmd {

std::unique_ptr<cli::Command> NewOrgIDsCommand() {
  auto c = std::make_unique<cli::Command>("org-ids", "List organization IDs available to an API key");
  c->SetRun([](cli::Command& self) {
    auto global = ReadGlobals(self);
    if (!global) return 1;
    return RunOrgIDs(*global);
  });
  return c;
}

}  // namespace zavrin::cmd
