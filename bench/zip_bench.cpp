// Benchmarks of the ZIP extraction on a 25 MiB member: the DER certificate scan and the whole
// PEM extraction, over random bytes and over adversarial bytes (every byte 0x30, a candidate
// SEQUENCE at every position). `--peak-rss` instead measures the peak memory of one extraction
// in a fresh process against the archive's size.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "client/der_scan.h"
#include "client/zip_extract.h"
#include "support/zip_archive.h"

namespace {

constexpr size_t kMember = zavrin::client::kZipMemberReadLimit;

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
  for (auto _ : state) benchmark::DoNotOptimize(zavrin::client::scanDERCertificates(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ScanDER)->ArgName("adversarial")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ExtractPEM(benchmark::State& state) {
  const std::string zip = archive(state.range(0) != 0);
  for (auto _ : state) {
    auto got = zavrin::client::ExtractFirstCertificatePEMFromZip(zip, "pickup");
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

// The child: reads the archive as the tool holds an answer body, extracts, reports its peak.
int extractFile(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string zip(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(zip.data(), static_cast<std::streamsize>(zip.size()));
  const long before = peakKiB();
  auto got = zavrin::client::ExtractFirstCertificatePEMFromZip(zip, "pickup");
  std::printf("%zu %ld %ld\n", zip.size(), before, peakKiB());
  benchmark::DoNotOptimize(got);
  return 0;
}

int peakRSS(const char* self) {
  for (bool adversarial : {false, true}) {
    char path[] = "/tmp/zavrin-zip-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    const std::string zip = archive(adversarial);
    if (write(fd, zip.data(), zip.size()) != static_cast<ssize_t>(zip.size())) return 1;
    close(fd);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], 1);
      execl(self, self, "--extract-file", path, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    char buf[128] = {0};
    const ssize_t n = read(pipeFds[0], buf, sizeof buf - 1);
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    unlink(path);
    size_t size = 0;
    long before = 0, peak = 0;
    if (n <= 0 || std::sscanf(buf, "%zu %ld %ld", &size, &before, &peak) != 3) return 1;
    std::printf("%-12s archive %.1f MiB, peak RSS %.1f MiB (%.1f MiB before extracting): %.2f x the archive\n",
                adversarial ? "adversarial" : "random", size / 1048576.0, peak / 1024.0,
                before / 1024.0, peak * 1024.0 / static_cast<double>(size));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--extract-file") == 0) return extractFile(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--peak-rss") == 0) return peakRSS("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
