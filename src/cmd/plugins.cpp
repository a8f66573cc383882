// The executable's side of the plugins (see plugins.h): where they are, loading them once, and
// the stand-ins for the run handlers they implement. Linked into `zavrin` alone.
#include "cmd/plugins.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "client/client.h"
#include "cmd/org_ids.h"
#include "cmd/versions.h"
#include "log/log.h"

#ifndef ZAVRIN_PLUGIN_DIR
#error "ZAVRIN_PLUGIN_DIR: the plugins' folder relative to the executable's"
#endif

namespace zavrin::cmd {
namespace {

// The folder of the executable's own file, symbolic links resolved (the kernel's link of
// /proc/self/exe names the file itself), or "" when it cannot be read.
std::string executableDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  if (p.front() != '/' || slash == std::string::npos) return "";
  return p.substr(0, slash);
}

// Loads `name` from the plugins' folder with every symbol bound now, and returns the table its
// function `entry` gives, checked against this build's stamp; on failure writes the ERROR line
// and returns nullptr. A loaded plugin stays loaded until the process ends: its code may run
// on any thread up to the last moment, so it is never unloaded.
template <typename Table>
const Table* load(const char* name, const char* entry) {
  const std::string dir = executableDir();
  // The executable's path has no link left in it, so "bin/../lib" may be read as "lib".
  const std::string path =
      dir.empty()
          ? std::string(name)
          : (std::filesystem::path(dir) / ZAVRIN_PLUGIN_DIR / name).lexically_normal().string();
  auto fail = [&](const std::string& why) {
    log::Error("Failed to load plugin", {{"path", path}, {"error", why}});
    return nullptr;
  };
  if (dir.empty()) return fail("cannot read the executable's own path from /proc/self/exe");
  // The plugin is linked with full RELRO (BIND_NOW), so all of its own symbols are bound, and a
  // missing one fails, here; RTLD_LAZY leaves the system libraries it brings to bind their
  // functions on first call, as they would under an executable that linked them (4 % fewer
  // instructions in a gen-cert run than binding all of libcurl's closure at once).
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? why : "unknown error");
  }
  using Entry = const Table* (*)();
  auto get = reinterpret_cast<Entry>(::dlsym(handle, entry));
  const Table* table = get != nullptr ? get() : nullptr;
  if (table == nullptr) return fail(std::string("no ") + entry + " in the file");
  if (table->stamp.size != sizeof(Table) ||
      std::strcmp(table->stamp.version, ZAVRIN_VERSION) != 0) {
    return fail(std::string("built for zavrin ") + table->stamp.version +
                ", not this zavrin " ZAVRIN_VERSION);
  }
  return table;
}

std::mutex loadLock;

// The CA commands' plugin, loaded on the first call; nullptr (logged) when it cannot be.
const CAPlugin* caPlugin() {
  std::lock_guard lock(loadLock);
  static const CAPlugin* table = load<CAPlugin>("zavrin-ca.so", "zavrin_ca_plugin");
  return table;
}

// The validation plugin, which needs the CA plugin's code: that one is loaded first, by its
// path, so that the validation plugin's dependency on it is met by the loaded file and never
// looked for anywhere else.
const ValidationPlugin* validationPlugin() {
  if (caPlugin() == nullptr) return nullptr;
  std::lock_guard lock(loadLock);
  static const ValidationPlugin* table =
      load<ValidationPlugin>("zavrin-validation.so", "zavrin_validation_plugin");
  return table;
}

}  // namespace

// The stand-ins. Hidden: inside the plugins these names must bind to the real handlers.
#define ZAVRIN_HIDDEN __attribute__((visibility("hidden")))

ZAVRIN_HIDDEN int RunGenCert(const GenCertConfig& config, const GlobalOptions& global,
                             const GenCertOutput& output) {
  const CAPlugin* p = caPlugin();
  return p != nullptr ? p->genCert(config, global, output) : 1;
}

ZAVRIN_HIDDEN int RunSmime(GenCertSmimeConfig config, const GlobalOptions& global,
                           const SmimeOutputOptions& output) {
  const CAPlugin* p = caPlugin();
  return p != nullptr ? p->smime(std::move(config), global, output) : 1;
}

ZAVRIN_HIDDEN int RunOrgIDs(const GlobalOptions& global) {
  const CAPlugin* p = caPlugin();
  return p != nullptr ? p->orgIDs(global) : 1;
}

ZAVRIN_HIDDEN int RunValidation(const ValidationOptions& options, const GlobalOptions& global,
                                const ValidationTimings& timings) {
  const ValidationPlugin* p = validationPlugin();
  return p != nullptr ? p->validation(options, global, timings) : 1;
}

// Empty when the plugin is missing: `--version` then prints the program's own version alone and
// ends with status 1, the ERROR line saying why the libraries' lines are not there.
ZAVRIN_HIDDEN std::string LibraryVersions() {
  const CAPlugin* p = caPlugin();
  return p != nullptr ? p->libraryVersions() : "";
}

}  // namespace zavrin::cmd

namespace zavrin::client {

// Every command checks the override before it sends anything, with libcurl's URL parser, so
// this is where a run first needs the CA plugin.
ZAVRIN_HIDDEN Result<void> CheckBaseURL() {
  const cmd::CAPlugin* p = cmd::caPlugin();
  if (p == nullptr)
    return Error("the CA plugin cannot be loaded").WithDetail(cmd::PluginLoadFailure{});
  return p->checkBaseURL();
}

}  // namespace zavrin::client
