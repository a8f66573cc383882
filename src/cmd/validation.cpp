#include "cmd/validation.h"

#include "log/log.h"

namespace zavrin::cmd {

// The command's work arrives in a later build.
int RunValidation(const ValidationOptions&, const GlobalOptions&) {
  log::Error("command not available in this build");
  return 1;
}

}  // namespace zavrin::cmd
