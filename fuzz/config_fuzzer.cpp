// Fuzzes the configuration file read: the bytes are written to one temporary file (made once per
// process, removed at exit) that the loader is told to read, and every key the commands use is
// then looked up and converted the ways the commands convert it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config/config.h"
#include "fuzz/fuzzer.h"

namespace {

constexpr const char* kKeys[] = {
    "domains",         "csr",           "stdin",           "transaction_type",
    "quick",           "requester_email", "requester_password", "requester_totp_seed",
    "validator_email", "validator_password", "validator_totp_seed", "cert_type",
    "email",           "friendly_name", "given_name",      "sur_name",
    "pickup_password", "debug",         "environment",     "api_key",
    "organization_id",
};

std::string makeTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                     "/zavrin-config-fuzz-XXXXXX.yaml";
  int fd = ::mkstemps(path.data(), 5);
  FUZZ_CHECK(fd >= 0);
  ::close(fd);
  return path;
}

const std::string& tempFile() {
  // Never destroyed, so that the exit handler can still read it.
  static const std::string* path = [] {
    auto* p = new std::string(makeTempFile());
    std::atexit([] { ::unlink(tempFile().c_str()); });
    return p;
  }();
  return *path;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    FUZZ_CHECK(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = tempFile();
  writeAll(path, data, size);
  zavrin::fuzz::NoThrow("config::Loader", [&] {
    zavrin::config::Loader loader(
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, "/");
    loader.SetConfigFile(path);
    auto read = loader.ReadInConfig();
    if (!read) {
      FUZZ_CHECK(!read.error().message().empty());
      return;
    }
    FUZZ_CHECK(read->found && read->path == path);
    for (const char* key : kKeys) {
      auto value = loader.Get(key);
      FUZZ_CHECK(value.has_value() == loader.IsSet(key));
      if (!value) continue;
      (void)value->Render();
      (void)zavrin::config::ToText(*value);
      (void)zavrin::config::ToBool(*value);
      (void)zavrin::config::ToList(*value);
    }
  });
  return 0;
}
