// The IMAP session: greeting, LOGIN, SELECT, UID SEARCH, UID FETCH and a LOGOUT whose reply is
// not awaited, with the protocol trace. One session per connection; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "imap/imap.h"
#include "imap/mailbox.h"
#include "imap/stream.h"

namespace zavrin::imap {

struct Reply;

// `sent` (what the client wrote) with log::kMask in place of `password`, in its raw form and in
// the escaped form of an IMAP quoted string.
std::string MaskPassword(std::string_view sent, const std::string& password);

class Session final : public Mailbox {
 public:
  // Connects (TCP, TLS, certificate check) and reads the greeting. With options.debug the
  // exchange is copied to the log stream from the first byte.
  [[nodiscard]] static Result<std::unique_ptr<Session>> Open(const FetchOptions& options);
  // A session over a stream already set up; `peer` names it in the greeting's error.
  [[nodiscard]] static Result<std::unique_ptr<Session>> Start(Transport transport, bool debug,
                                                              const std::string& peer);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] Result<void> Login(const std::string& username, const std::string& password);
  // SELECT (read-write), not EXAMINE.
  [[nodiscard]] Result<void> SelectInbox();
  [[nodiscard]] Result<std::vector<uint32_t>> Search(const std::string& subject) override;
  [[nodiscard]] Result<std::vector<MailSummary>> Describe(
      const std::vector<uint32_t>& uids) override;
  [[nodiscard]] Result<std::vector<FetchedMail>> Fetch(const std::vector<uint32_t>& uids) override;
  // Sends LOGOUT without waiting for the reply.
  void SendLogout();

  struct State;

 private:
  explicit Session(std::unique_ptr<State> state);
  // Sends `command` under the next tag and reads the answer up to its tagged reply, handing
  // each untagged response to `untagged`. Fails with "STEP: REASON" when the answer cannot be
  // read, or "STEP failed: TEXT" when the server refuses; `secret`, when not empty, is masked
  // in the server's text.
  [[nodiscard]] Result<void> run(const std::string& step, const std::string& command,
                                 const std::function<void(Reply&)>& untagged,
                                 const std::string& secret = {});
  std::unique_ptr<State> state_;
};

// Logs in, selects "INBOX" and polls for the codes of options.domains; every way out after the
// login sends LOGOUT first. options.mailTimeout counts from `start`. `sleep` replaces the pause
// between cycles when set (tests).
[[nodiscard]] Result<ValidationCodes> CollectCodes(
    Session& session, const FetchOptions& options, std::chrono::steady_clock::time_point start,
    std::function<void(std::chrono::milliseconds)> sleep = {});

}  // namespace zavrin::imap
