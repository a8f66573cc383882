// Fuzzes the zones file read: the bytes are written to one temporary file (made once per
// process, removed at exit) that NewDNSProvider reads; the provider's matching and its secret
// check are then asked about a few domains. Its messages on standard output go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dns/dns.h"
#include "dns/zones.h"
#include "fuzz/fuzzer.h"

namespace {

const std::string& tempFile() {
  static const std::string* path = [] {
    const char* dir = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                              "/zavrin-zones-fuzz-XXXXXX.yaml");
    const int fd = ::mkstemps(p->data(), 5);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(tempFile().c_str()); });
    return p;
  }();
  return *path;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    FUZZ_CHECK(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// NewDNSProvider with its messages on standard output sent to /dev/null.
zavrin::Result<zavrin::dns::DNSProvider> quietly(const std::string& path) {
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(null >= 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(null, STDOUT_FILENO);
  auto provider = zavrin::dns::NewDNSProvider(path);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = tempFile();
  writeAll(path, data, size);
  zavrin::fuzz::NoThrow("dns::NewDNSProvider", [&] {
    auto provider = quietly(path);
    if (!provider) {
      FUZZ_CHECK(!provider.error().message().empty());
      return;
    }
    for (const char* domain : {"example.net", "a.example.net.", "net", "", ".", "a\\."}) {
      auto match = zavrin::dns::matchingProvider(provider->Configs(), domain);
      FUZZ_CHECK(match.ok() == provider->Configured(domain));
      if (match) FUZZ_CHECK(*match >= provider->Configs().data() &&
                            *match < provider->Configs().data() + provider->Configs().size());
      // The check before a run fails whenever no entry matches, and names the reason.
      auto secret = provider->CheckSecret(domain);
      if (!match) FUZZ_CHECK(!secret.ok());
      if (!secret) FUZZ_CHECK(!secret.error().message().empty());
    }
  });
  return 0;
}
