#include "cmd/smime.h"

#include "log/log.h"

namespace zavrin::cmd {

// The command's work arrives in a later build.
int RunSmime(const GenCertSmimeConfig&, const GlobalOptions&, const SmimeOutputOptions&) {
  log::Error("command not available in this build");
  return 1;
}

}  // namespace zavrin::cmd
