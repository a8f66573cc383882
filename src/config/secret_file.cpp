// Secrets read from the files that ZAVRIN_<KEY>_FILE variables name.
#include <sys/stat.h>

#include "config/config.h"
#include "config/key.h"
#include "files/files.h"
#include "log/log.h"

namespace zavrin::config {

// There are three outcomes: no value when the variable is unset or empty, an error when the named
// file cannot be read or holds nothing, or the secret. Only one final line feed goes, so "abc\n\n"
// keeps one.
Result<std::optional<std::string>> ReadSecretFile(const std::string& variable,
                                                  const Getenv& getenv) {
  std::optional<std::string> path = getenv ? getenv(variable) : ProcessGetenv()(variable);
  if (!path || path->empty()) return std::optional<std::string>();
  auto fail = [&](const std::string& reason) { return Error(variable + ": " + reason); };
  auto text = files::ReadRegularFile(*path);
  if (!text) return fail(text.error().message());
  std::string value = std::move(*text);
  // Files written by editors and `echo` end in a line feed that is no part of the secret.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (value.empty()) return fail(*path + " is empty");
  // Registered before the logging below and before the caller sees the value.
  log::RegisterSecret(value);
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::Warn("Secret file is readable by group or others",
              {{"variable", variable}, {"path", *path}});
  }
  return std::optional<std::string>(std::move(value));
}

// Needs the bindings and the prefix in place, since both decide what is read. Keys already settled
// by a changed option or a variable are skipped, so a broken file for them cannot fail the call. A
// second call does not read a stored secret again.
Result<void> Loader::ReadSecretFiles(const std::vector<std::string>& keys) {
  if (!automaticEnv_) return Ok{};
  for (const std::string& rawKey : keys) {
    const std::string key = lowerKey(rawKey);
    if (auto b = bindings_.find(key);
        b != bindings_.end() && b->second.options->Changed(b->second.option))
      continue;
    const std::string name = EnvName(key);
    if (secretFiles_.count(name) > 0) continue;
    if (auto v = getenv_(name); v && !v->empty()) continue;
    auto value = ReadSecretFile(name + std::string(kSecretFileSuffix), getenv_);
    if (!value) return std::move(value).error();
    if (*value) secretFiles_.emplace(name, std::move(**value));
  }
  return Ok{};
}

}  // namespace zavrin::config
