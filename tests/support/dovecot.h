// A throwaway Dovecot IMAPS server on 127.0.0.1 for tests and benchmarks: implicit TLS with a
// certificate from a test root made for the run, one user with a password, and a Maildir that
// tests (and the sandbox CA) deliver mails into. Runs scripts/servers/dovecot in a temporary
// directory that it removes again; nothing is written outside it. One object per server; not
// for concurrent use from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zavrin::testsupport {

struct DovecotOptions {
  std::string user = "validation@example.test";
  std::string password = "imap-test-password";
  // The server certificate's subjectAltName, OpenSSL's configuration form.
  std::string subjectAltName = "IP:127.0.0.1";
};

class Dovecot {
 public:
  // Starts the server on a free port and waits (at most 10 seconds) until it accepts
  // connections. Returns null and sets `*error` when it cannot be started. The server is told
  // to stop when the calling thread ends, so call it from a thread that outlives the server
  // (the main thread, a suite's set-up).
  static std::unique_ptr<Dovecot> Start(const DovecotOptions& options, std::string* error);
  // Stops the server (SIGTERM, then SIGKILL after 5 seconds) and removes its directory.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& dir() const { return dir_; }
  // The PEM file of the test root that signed the server certificate (for SSL_CERT_FILE).
  std::string rootCertFile() const { return dir_ + "/root.pem"; }
  // The user's INBOX. Another process delivers a mail by writing a file (mode 0644) into its
  // "tmp" folder and renaming it into "new" (the server may take up to five seconds to see
  // it), or at once with `scripts/servers/dovecot-deliver DIR USER < mail`.
  std::string maildir() const { return dir_ + "/Maildir"; }

  // Delivers one raw mail into INBOX through Dovecot's delivery agent, seen by the server at
  // its next command; returns false when the delivery fails (bounded at 10 seconds).
  bool Deliver(std::string_view raw);
  // How many mails of INBOX carry the \Seen flag.
  int SeenCount() const;
  // Stops the server at once, dropping every open connection. Idempotent.
  void Stop();

 private:
  Dovecot() = default;
  DovecotOptions options_;
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace zavrin::testsupport
