#include "imap/imap.h"

namespace zavrin::imap {

MailDate UnreadableMailDate() {
  using namespace std::chrono;
  return MailDate{sys_days{year{1} / January / 1}, 0};
}

Result<ValidationCodes> FetchValidationCodes(const FetchOptions&) {
  return Error("imap: mailbox reader not built yet");
}

Result<ValidationCodes> FetchValidationCodes(
    const std::string& host, const std::string& username, const std::string& password, int port,
    bool debug, int graceDelta, std::chrono::system_clock::time_point validationStart,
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
  return FetchValidationCodes(options);
}

}  // namespace zavrin::imap
