#include "cmd/gen_cert.h"

#include "log/log.h"

namespace zavrin::cmd {

// The command's work arrives in a later build.
int RunGenCert(const GenCertConfig&, const GlobalOptions&) {
  log::Error("command not available in this build");
  return 1;
}

}  // namespace zavrin::cmd
