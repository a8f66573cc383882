// Benchmarks of the ZIP extraction on a 25 MiB member: the DER certificate scan and the whole
// PEM extraction, over random bytes and over adversarial bytes (every byte 0x30, a candidate
// SEQUENCE at every position). `--peak-rss` instead measures the peak memory of one extraction
// in a fresh process against the archive's size; `--hostile` the processor time and peak memory
// of one extraction of each hostile archive in a fresh process, with what it ended with;
// `--write-fuzz-seeds fuzz/corpus` writes small forms of them as fuzz seeds.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "extract/der_scan.h"
#include "extract/hostile_archives_test.h"
#include "extract/zip_extract.h"
#include "support/openssl.h"
#include "support/zip_archive.h"

namespace {

constexpr size_t kMember = zavrin::extract::kZipMemberReadLimit;

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string member(bool adversarial) {
  return adversarial ? std::string(kMember, '\x30') : randomBytes(kMember);
}

// Stored, so that the archive is as large as its member (the memory goal is relative to it).
std::string archive(bool adversarial) {
  return zavrin::testsupport::MakeZip({{.name = "blob.bin", .data = member(adversarial)}});
}

void BM_ScanDER(benchmark::State& state) {
  const std::string data = member(state.range(0) != 0);
  for (auto _ : state) {
    auto found = zavrin::extract::scanDERCertificates(data);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ScanDER)->ArgName("adversarial")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExtractPEM(benchmark::State& state) {
  const std::string zip = archive(state.range(0) != 0);
  for (auto _ : state) {
    auto got = zavrin::extract::ExtractFirstCertificatePEMFromZip(zip, "pickup");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMember));
}
BENCHMARK(BM_ExtractPEM)->ArgName("adversarial")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The peak resident size of this process's own address space (VmHWM). getrusage's maximum is
// carried over from the parent across fork and exec, so it would count the parent's buffers.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The child: reads the archive as the tool holds an answer body, extracts (the pem form, or
// the pkcs form with `pkcs`), reports the archive's size, its peak before and after, the
// processor time of the extraction and how it ended.
int extractFile(const char* path, bool pkcs) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string zip(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(zip.data(), static_cast<std::streamsize>(zip.size()));
  const long before = peakKiB();
  const double start = cpuSeconds();
  std::string outcome;
  if (pkcs) {
    auto got = zavrin::extract::ExtractPKCSFromZip(zip);
    outcome = got.ok() ? "ok" : got.error().message();
  } else {
    auto got = zavrin::extract::ExtractFirstCertificatePEMFromZip(zip, "pickup");
    outcome = got.ok() ? "ok" : got.error().message();
  }
  const double cpu = cpuSeconds() - start;
  std::printf("%zu %ld %ld %.3f %s\n", zip.size(), before, peakKiB(), cpu, outcome.c_str());
  return 0;
}

// Runs one extraction of `zip` in a fresh process; false when the child reports nothing.
struct ChildReport {
  size_t size = 0;
  long before = 0, peak = 0;
  double cpu = 0;
  std::string outcome;
};
bool runChild(const char* self, const std::string& zip, bool pkcs, ChildReport& report) {
  char path[] = "/tmp/zavrin-zip-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size());
  close(fd);
  if (!written) return false;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    execl(self, self, "--extract-file", path, pkcs ? "pkcs" : "pem", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  unlink(path);
  int used = 0;
  if (std::sscanf(out.c_str(), "%zu %ld %ld %lf %n", &report.size, &report.before, &report.peak,
                  &report.cpu, &used) != 4) {
    return false;
  }
  report.outcome = out.substr(static_cast<size_t>(used));
  while (!report.outcome.empty() && report.outcome.back() == '\n') report.outcome.pop_back();
  return true;
}

// Each hostile archive of the probe that found the extraction unbounded, and the worst PKCS#12
// file the iteration budget lets through (its derivations are run: it takes seconds to build).
int hostile(const char* self) {
  namespace h = zavrin::extract::hostile;
  constexpr size_t kMiB = 1024 * 1024;
  auto key = zavrin::testsupport::NewECKey();
  auto cert = zavrin::testsupport::MakeSelfSigned(key.get(), {.commonName = "user@example.com"});
  const std::string der = zavrin::testsupport::DerOf(cert.get());
  auto inZip = [](const std::string& name, const std::string& data) {
    return zavrin::testsupport::MakeZip({{.name = name, .data = data, .deflate = true}});
  };
  auto p12 = [&](const h::PKCS12Counts& counts) {
    return inZip("user.p12", h::MakePKCS12({cert.get()}, key.get(), "pickup", counts));
  };
  struct Case {
    const char* what;
    std::string zip;
    bool pkcs = false;
  };
  std::vector<Case> cases;
  cases.push_back({"40 directory entries on one 25 MiB member", h::SharedEntries(40, 25 * kMiB)});
  cases.push_back(
      {"2,000 directory entries on one 25 MiB member", h::SharedEntries(2000, 25 * kMiB)});
  cases.push_back({"40 distinct 25 MiB bomb members", h::DistinctBombs(40, 25 * kMiB)});
  cases.push_back({"40 distinct 25 MiB bomb members, .p12 names (pkcs)",
                   [&] {
                     h::ZipParts parts = h::Split(h::DistinctBombs(40, 25 * kMiB));
                     for (size_t i = 0; i < parts.entries.size(); ++i) {
                       parts.entries[i] =
                           h::Reentry(parts.entries[i], h::le(parts.entries[i], 42, 4),
                                      "b" + std::to_string(i) + ".p12");
                     }
                     return h::Join(parts);
                   }(),
                   true});
  cases.push_back({"PKCS#7 of 60,000 certificates",
                   inZip("chain.p7b", h::ManyCertificatesPKCS7(cert.get(), 60000))});
  X509_CRL* crl = h::SmallCRL(key.get());
  cases.push_back(
      {"PKCS#7 of one certificate and 190,000 CRLs, 25 MiB",
       inZip("chain.p7b", h::ManyCertificatesPKCS7(cert.get(), 1, false, crl, 190000))});
  X509_CRL_free(crl);
  cases.push_back({"PKCS#7 of 1,000 certificates (allowed)",
                   inZip("chain.p7b", h::ManyCertificatesPKCS7(cert.get(), 1000))});
  cases.push_back({"nested DER candidates, 25 MiB",
                   inZip("nested.bin", h::NestedCertificates(der, 25 * kMiB))});
  cases.push_back(
      {"padded DER candidates, 25 MiB",
       inZip("padded.bin", "zz" + h::PaddedCertificates(der, 25 * kMiB / (der.size() + 2)))});
  cases.push_back({"PKCS#12, PBKDF2 at 2^31-1", p12({.key = 2147483647})});
  cases.push_back({"PKCS#12, MAC at 20,000,000", p12({.mac = 20000000})});
  // The MAC at the ceiling and the key with what is left of the total beside the safe's 2,048.
  cases.push_back(
      {"PKCS#12, worst allowed: MAC SHA-512 at 1,000,000, PBKDF2 HMAC-SHA-1 for AES-256 at 997,952",
       p12({.macBuilt = 1000000,
            .macDigest = EVP_sha512(),
            .keyBuilt = 997952,
            .keyPRF = NID_hmacWithSHA1})});
  for (const Case& c : cases) {
    ChildReport r;
    if (!runChild(self, c.zip, c.pkcs, r)) return 1;
    std::printf("%s\n  archive %.2f MiB, CPU %.2f s, peak RSS %.1f MiB (%.1f MiB before): %s\n",
                c.what, static_cast<double>(r.size) / kMiB, r.cpu, r.peak / 1024.0,
                r.before / 1024.0, r.outcome.c_str());
  }
  return 0;
}

int peakRSS(const char* self) {
  for (bool adversarial : {false, true}) {
    ChildReport r;
    if (!runChild(self, archive(adversarial), false, r)) return 1;
    std::printf(
        "%-12s archive %.1f MiB, peak RSS %.1f MiB (%.1f MiB before extracting): %.2f x the "
        "archive\n",
        adversarial ? "adversarial" : "random", r.size / 1048576.0, r.peak / 1024.0,
        r.before / 1024.0, r.peak * 1024.0 / static_cast<double>(r.size));
  }
  return 0;
}

// Writes small forms of the hostile inputs into the seed corpora under `corpus`
// (corpus/zip_extract, corpus/der_scan), each named by its SHA-1 as the fuzzers name theirs.
int writeFuzzSeeds(const std::string& corpus) {
  namespace h = zavrin::extract::hostile;
  auto key = zavrin::testsupport::NewECKey();
  auto cert = zavrin::testsupport::MakeSelfSigned(key.get(), {.commonName = "user@example.com"});
  const std::string der = zavrin::testsupport::DerOf(cert.get());
  auto inZip = [](const std::string& name, const std::string& data) {
    return zavrin::testsupport::MakeZip({{.name = name, .data = data, .deflate = true}});
  };
  auto p12 = [&](const h::PKCS12Counts& counts) {
    return inZip("user.p12", h::MakePKCS12({cert.get()}, key.get(), "pickup", counts));
  };
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"zip_extract", h::SharedEntries(40, 1024 * 1024)},
      {"zip_extract", h::EntryInsideAnother("no certificate here", false)},
      {"zip_extract", h::EntryInsideAnother("no certificate here", true)},
      {"zip_extract", h::DistinctBombs(2, 64 * 1024)},
      {"zip_extract", p12({.key = 2147483647})},
      {"zip_extract", p12({.mac = 20000000})},
      {"zip_extract", inZip("chain.p7b", h::ManyCertificatesPKCS7(cert.get(), 1001))},
      {"zip_extract", inZip("nested.bin", h::NestedCertificates(der, 16 * 1024))},
      {"der_scan", h::NestedCertificates(der, 16 * 1024)},
      {"der_scan", h::PaddedCertificates(der, 4)},
  };
  for (const auto& [target, data] : seeds) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string name;
    for (unsigned char b : digest) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      name += hex;
    }
    std::ofstream out(corpus + "/" + target + "/" + name, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return 1;
    std::printf("%s/%s %zu bytes\n", target.c_str(), name.c_str(), data.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--extract-file") == 0) {
    return extractFile(argv[2], std::strcmp(argv[3], "pkcs") == 0);
  }
  if (argc == 2 && std::strcmp(argv[1], "--peak-rss") == 0) return peakRSS("/proc/self/exe");
  if (argc == 2 && std::strcmp(argv[1], "--hostile") == 0) return hostile("/proc/self/exe");
  if (argc == 3 && std::strcmp(argv[1], "--write-fuzz-seeds") == 0) return writeFuzzSeeds(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
