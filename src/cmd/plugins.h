// The command runs that live in plugins: shared objects beside the executable that `zavrin`
// loads the first time a run needs them, so that a run loads only the libraries its command
// uses. `--help`, completion, the option checks and the configuration loading need none of
// them; the CA commands load "zavrin-ca.so" (libcurl, OpenSSL, the HTML parser, liboath,
// libzip), validation loads "zavrin-validation.so" (ldns, the IMAP and MIME libraries, RE2)
// on top of it.
//
// How the pieces fit:
// - The executable holds main, the command tree and everything every run needs (log, base,
//   files, config, cli, the process set-up), and exports its symbols, so that a plugin uses the
//   executable's one copy of each global (the log's state, the secrets to redact, the signal
//   watcher) instead of a copy of its own. A plugin holds no object of those modules.
// - In the executable, the run handlers a plugin implements (RunGenCert, RunSmime, RunOrgIDs,
//   RunValidation, client::CheckBaseURL, LibraryVersions) are stand-ins that load the plugin
//   and call through its table. The stand-ins are hidden, so that inside a plugin those names
//   bind to the plugin's own definitions.
// - The unit tests and the manual page writer link the static libraries as before: there the
//   real handlers are called directly and nothing is loaded.
//
// A plugin is found only from the executable's own real path (/proc/self/exe): in ../lib/zavrin/
// from the binary's folder, in a build tree (BUILD/bin/zavrin) and once installed alike; never
// through the environment, the working directory or a search path. Every symbol of its own is
// bound as it is loaded (it is linked with BIND_NOW), so an incomplete or foreign file fails
// there and then, and its table must carry this build's
// stamp. A plugin that cannot be loaded ends the run with one ERROR line
// ("Failed to load plugin", its path and the reason) and status 1.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "cmd/gen_cert.h"
#include "cmd/global.h"
#include "cmd/smime.h"
#include "cmd/validation.h"

namespace zavrin::cmd {

// What a plugin's table starts with: the build it belongs to. A table is used only when both
// match the executable's, since the tables pass our own types by reference.
struct PluginStamp {
  const char* version;  // ZAVRIN_VERSION of the build
  std::size_t size;     // sizeof the table
};

// The table of "zavrin-ca.so", returned by its function "zavrin_ca_plugin".
struct CAPlugin {
  PluginStamp stamp;
  int (*genCert)(const GenCertConfig&, const GlobalOptions&, const GenCertOutput&);
  int (*smime)(GenCertSmimeConfig, const GlobalOptions&, const SmimeOutputOptions&);
  int (*orgIDs)(const GlobalOptions&);
  Result<void> (*checkBaseURL)();
  std::string (*libraryVersions)();
};

// The table of "zavrin-validation.so", returned by its function "zavrin_validation_plugin".
struct ValidationPlugin {
  PluginStamp stamp;
  int (*validation)(const ValidationOptions&, const GlobalOptions&, const ValidationTimings&);
};

// The detail of the error a stand-in returns when its plugin cannot be loaded; the ERROR line
// was written already.
struct PluginLoadFailure {};

}  // namespace zavrin::cmd

extern "C" {
const zavrin::cmd::CAPlugin* zavrin_ca_plugin(void);
const zavrin::cmd::ValidationPlugin* zavrin_validation_plugin(void);
}
