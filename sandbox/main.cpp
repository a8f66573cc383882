// zavrin-sandbox: a local stand-in for the CA's web API over HTTPS on 127.0.0.1, with a
// plain-HTTP management port for tests. See README.md beside this file.
#include <liboath/oath.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "context.h"

namespace {

using zavrin::sandbox::Context;

struct Options {
  int port = 0;
  int mgmt_port = 0;
  std::string seed_file;
  std::string root_out;
  std::string maildir;
  std::string dns_resolver;
};

const char* const kUsage =
    "usage: zavrin-sandbox [--port N] [--mgmt-port N] [--seed FILE] [--root-out FILE]\n"
    "                      [--maildir DIR] [--dns-resolver HOST:PORT]\n"
    "  --port N        HTTPS port of the CA API on 127.0.0.1 (0, the default: a free port)\n"
    "  --mgmt-port N   plain-HTTP management port on 127.0.0.1 (0, the default: a free port)\n"
    "  --seed FILE     YAML seed with accounts and organizations (default: empty)\n"
    "  --root-out FILE where to write the root CA certificate (default: a new temp dir)\n"
    "  --maildir DIR   Maildir that receives the validation mails (default: none)\n"
    "  --dns-resolver HOST:PORT  where validation codes are looked up (default: none)\n";

bool parsePort(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseArgs(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "zavrin-sandbox: %s needs a value\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    if (arg == "--port") {
      if (!parsePort(value, &opts->port)) return false;
    } else if (arg == "--mgmt-port") {
      if (!parsePort(value, &opts->mgmt_port)) return false;
    } else if (arg == "--seed") {
      opts->seed_file = value;
    } else if (arg == "--root-out") {
      opts->root_out = value;
    } else if (arg == "--maildir") {
      opts->maildir = value;
    } else if (arg == "--dns-resolver") {
      opts->dns_resolver = value;
    } else {
      std::fprintf(stderr, "zavrin-sandbox: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

void reuseAddressOnly(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The temporary directory of the root certificate, removed with everything in it.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int fail(const std::string& message) {
  std::fprintf(stderr, "zavrin-sandbox: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, &opts)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // SIGTERM and SIGINT are taken by sigwait below; every thread started later inherits the
  // mask. SIGPIPE is ignored because TLS writes to a closed peer must fail, not kill us.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (oath_init() != OATH_OK) return fail("liboath initialisation failed");
  Context ctx;
  if (!opts.seed_file.empty()) {
    std::ifstream in(opts.seed_file);
    if (!in) return fail("cannot read seed file " + opts.seed_file);
    std::stringstream text;
    text << in.rdbuf();
    auto seed = zavrin::sandbox::ParseSeed(text.str());
    if (!seed.ok()) return fail(opts.seed_file + ": " + seed.error().message());
    ctx.loaded_seed = seed.value();
    ctx.store.Reset(std::move(seed.value()));
  } else {
    std::fprintf(stderr, "zavrin-sandbox: no --seed given; starting without accounts\n");
  }
  ctx.validation.maildir = opts.maildir;
  ctx.validation.resolver = opts.dns_resolver;
  auto pki = zavrin::sandbox::Pki::Create();
  if (!pki.ok()) return fail(pki.error().message());
  ctx.pki = std::move(pki.value());

  TempDir temp_dir;  // removed on every return from here on
  std::string root_path = opts.root_out;
  if (root_path.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zavrin-sandbox-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
    temp_dir.path = tmpl;
    root_path = temp_dir.path + "/root-ca.pem";
  }
  {
    std::ofstream out(root_path, std::ios::binary | std::ios::trunc);
    out << ctx.pki->root_pem();
    if (!out.flush()) return fail("cannot write " + root_path);
  }

  httplib::SSLServer api(ctx.pki->server_cert(), ctx.pki->server_key());
  // Enough workers for a validation run's tasks, which all ask at once (one per domain).
  api.new_task_queue = [] { return new httplib::ThreadPool(64); };
  if (!api.is_valid()) return fail("TLS server set-up failed");
  httplib::Server mgmt;
  zavrin::sandbox::InstallApi(api, ctx);
  zavrin::sandbox::InstallManagement(mgmt, ctx);
  // SO_REUSEADDR alone: cpp-httplib's default adds SO_REUSEPORT, with which a second process
  // could listen on an explicit --port that is already taken and share its connections.
  // The API socket also gets a longer listen queue than cpp-httplib's 5 (listen() again after
  // the bind): the tasks of a validation run all connect at once, and a full queue drops
  // their SYNs, which the kernel then resends only a second later.
  int api_socket = -1;
  api.set_socket_options([&api_socket](socket_t sock) {
    reuseAddressOnly(sock);
    api_socket = sock;
  });
  mgmt.set_socket_options(reuseAddressOnly);

  int api_port = opts.port == 0 ? api.bind_to_any_port("127.0.0.1")
                                : (api.bind_to_port("127.0.0.1", opts.port) ? opts.port : -1);
  if (api_port <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(opts.port));
  if (api_socket >= 0) ::listen(api_socket, 256);
  int mgmt_port = opts.mgmt_port == 0 ? mgmt.bind_to_any_port("127.0.0.1")
                                      : (mgmt.bind_to_port("127.0.0.1", opts.mgmt_port) ? opts.mgmt_port : -1);
  if (mgmt_port <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(opts.mgmt_port));
  zavrin::sandbox::GuardManagement(mgmt, mgmt_port);

  std::thread api_thread([&] { api.listen_after_bind(); });
  std::thread mgmt_thread([&] { mgmt.listen_after_bind(); });

  // The sockets listen already (bind_* includes listen()), so clients may connect as soon as
  // "ready" is read.
  std::printf("base_url=https://127.0.0.1:%d\n", api_port);
  std::printf("mgmt_url=http://127.0.0.1:%d\n", mgmt_port);
  std::printf("root_ca=%s\n", root_path.c_str());
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "zavrin-sandbox: stopping on signal %d\n", sig);
  api.stop();
  mgmt.stop();
  api_thread.join();
  mgmt_thread.join();
  return 0;
}
