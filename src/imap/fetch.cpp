/*
 * Collects validation codes in one session: the entry points fill the options and open the
 * session, then CollectCodes logs in, selects the inbox and leaves the waiting to PollForCodes.
 * The start time is taken before connecting and handed down to the poll settings. An error from a
 * step is returned unchanged and ends the run.
 */
#include <algorithm>

#include "imap/imap.h"
#include "imap/mailbox.h"
#include "imap/session.h"
#include "log/log.h"

namespace zavrin::imap {

// A fixed date, 1 January of year 1, far before that of a real mail.
MailDate UnreadableMailDate() {
  using namespace std::chrono;
  return MailDate{sys_days{year{1} / January / 1}, 0};
}

Result<ValidationCodes> CollectCodes(Session& session, const FetchOptions& options,
                                     std::chrono::steady_clock::time_point start,
                                     std::function<void(std::chrono::milliseconds)> sleep) {
  // A refused login returns before the guard below exists, so no LOGOUT is sent for it.
  if (Result<void> login = session.Login(options.username, options.password); !login) {
    return std::move(login).error();
  }
  // Every way out from here on sends LOGOUT first.
  struct LogoutOnExit {
    Session& s;
    // Runs after the return value is built, so LOGOUT follows the last poll. The guard holds a
    // reference: the session must outlive this call.
    ~LogoutOnExit() { s.SendLogout(); }
  } logout{session};

  if (Result<void> selected = session.SelectInbox(); !selected) {
    return std::move(selected).error();
  }
  PollSettings settings;
  settings.graceDelta = options.graceDelta;
  settings.validationStart = options.validationStart;
  settings.domains = options.domains;
  settings.pollInterval = options.pollInterval;
  settings.maxSearchResults = options.maxSearchResults;
  // A setting of 0 becomes 1, so a batch has room for a mail.
  settings.maxBatchMails = std::max<std::size_t>(1, options.maxBatchMails);
  settings.maxBatchBytes = options.maxBatchBytes;
  settings.maxMailBytes = options.maxMailBytes;
  settings.maxRunBytes = options.maxRunBytes;
  settings.mailTimeout = options.mailTimeout;
  settings.start = start;
  settings.sleep = std::move(sleep);
  return PollForCodes(session, settings);
}

Result<ValidationCodes> FetchValidationCodes(const FetchOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // Registered before the session opens, so the log knows the secret before the login is sent.
  log::RegisterSecret(options.password);
  Result<std::unique_ptr<Session>> session = Session::Open(options);
  if (!session) return std::move(session).error();
  return CollectCodes(**session, options, start);
}

// Fields without a parameter here, such as the poll interval and the size bounds, keep the
// defaults of FetchOptions.
Result<ValidationCodes> FetchValidationCodes(const std::string& host, const std::string& username,
                                             const std::string& password, int port, bool debug,
                                             int graceDelta,
                                             std::chrono::system_clock::time_point validationStart,
                                             const std::vector<std::string>& domains) {
  FetchOptions options;
  options.host = host;
  options.username = username;
  options.password = password;
  options.port = port;
  options.debug = debug;
  options.graceDelta = graceDelta;
  options.validationStart = validationStart;
  options.domains = domains;
  options.mailTimeout = FetchOptions{}.mailTimeout;
  return FetchValidationCodes(options);
}

}  // namespace zavrin::imap
