#include "imap/session.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "imap/response.h"
#include "imap/tls_stream.h"
#include "imap/wire.h"
#include "log/log.h"

namespace zavrin::imap {

struct Session::State {
  std::optional<Wire> wire;
  unsigned tag = 0;  // the last tag used
  bool debug = false;
  std::string password;  // for masking the trace; set just before LOGIN
  // While LOGIN waits for its reply, what the server sends is held back to each line's end
  // and written with the password masked, whatever its length: a server may echo the command.
  bool loginPending = false;
  std::string heldBack;
};

namespace {

// The trace: every byte of the exchange, in both directions.
void trace(Session::State& state, std::string_view data, bool sent) {
  if (!state.debug) return;
  if (sent) {
    log::WriteRaw(MaskPassword(data, state.password));
    return;
  }
  if (!state.loginPending) {
    log::WriteRaw(data);
    return;
  }
  // The password holds no line break, so a whole line holds it whole.
  state.heldBack.append(data);
  const size_t end = state.heldBack.rfind('\n');
  if (end == std::string::npos) return;
  log::WriteRaw(MaskPassword(std::string_view(state.heldBack).substr(0, end + 1), state.password));
  state.heldBack.erase(0, end + 1);
}

// An astring as a command sends it: an atom when it holds only letters, digits, "-", "_" and
// "." (user, secret), else a quoted string with \ and " escaped (validation@example.test goes
// as "validation@example.test", p"w as "p\"w"). Quoting more than the protocol asks keeps clear
// of every special character. The caller has refused line breaks and NUL.
std::string astring(std::string_view text) {
  const bool atom = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
  if (atom) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The UID set of `uids` (any order), runs of consecutive numbers as ranges ("1:3,7"), keeping
// the command short.
std::string uidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::string out;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (uids[j] != uids[i]) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string MaskPassword(std::string_view sent, const std::string& password) {
  if (password.empty()) return std::string(sent);
  std::string out = ReplaceAll(sent, password, log::kMask);
  const std::string quoted = ReplaceAll(ReplaceAll(password, "\\", "\\\\"), "\"", "\\\"");
  if (quoted != password) out = ReplaceAll(out, quoted, log::kMask);
  return out;
}

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::Open(const FetchOptions& options) {
  const TransportBounds bounds{
      options.connectTimeout, options.lowSpeedTime, options.lowSpeedBytesPerSecond,
      options.maxLiteralBytes,
      ResponseTotals{options.maxResponseBytes, options.maxUntaggedResponses,
                     options.maxSearchResults}};
  Result<Transport> transport = OpenTransport(options.host, options.port, bounds);
  if (!transport) return std::move(transport).error();
  return Start(std::move(*transport), options.debug,
               options.host + ":" + std::to_string(options.port));
}

Result<std::unique_ptr<Session>> Session::Start(Transport transport, bool debug,
                                                const std::string& peer) {
  auto state = std::make_unique<State>();
  state->debug = debug;
  State* raw = state.get();
  state->wire.emplace(std::move(transport),
                      [raw](std::string_view data, bool sent) { trace(*raw, data, sent); });
  std::unique_ptr<Session> session(new Session(std::move(state)));
  const std::string step = "imap greeting from " + peer;
  Result<std::string> greeting = raw->wire->ReadResponse();
  if (!greeting) return Error(step + ": " + greeting.error().message());
  Result<Reply> reply = ParseReply(*greeting);
  if (!reply || reply->kind != Reply::Kind::kUntagged ||
      (reply->status != "OK" && reply->status != "PREAUTH" && reply->status != "BYE")) {
    return Error(step + ": unreadable reply from the server");
  }
  if (reply->status == "BYE") {
    return Error(step + " failed: " +
                 (reply->text.empty() ? std::string("the server answered BYE") : reply->text));
  }
  return session;
}

Result<void> Session::run(const std::string& step, const std::string& command,
                          const std::function<void(Reply&)>& untagged,
                          const std::string& secret) {
  const std::string tag = std::to_string(++state_->tag);
  if (Result<void> sent = state_->wire->Send(tag + " " + command + "\r\n"); !sent) {
    return Error(step + ": " + sent.error().message());
  }
  for (;;) {
    Result<std::string> text = state_->wire->ReadResponse();
    if (!text) return Error(step + ": " + text.error().message());
    Result<Reply> reply = ParseReply(*text);
    if (!reply) return Error(step + ": " + reply.error().message());
    switch (reply->kind) {
      case Reply::Kind::kUntagged:
        if (untagged) untagged(*reply);
        continue;
      case Reply::Kind::kContinuation:  // no command of ours sends a literal
        return Error(step + ": unreadable reply from the server");
      case Reply::Kind::kTagged:
        break;
    }
    if (reply->tag != tag) return Error(step + ": unreadable reply from the server");
    if (reply->status == "OK") return Ok{};
    const std::string why =
        reply->text.empty() ? "the server answered " + reply->status : reply->text;
    return Error(step + " failed: " + MaskPassword(why, secret));
  }
}

Result<void> Session::Login(const std::string& username, const std::string& password) {
  // A line break inside a quoted string would end the LOGIN command early and send the rest as
  // a command of its own; a NUL cannot be sent at all.
  for (const std::string* text : {&username, &password}) {
    if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error(std::string("imap login: the ") +
                   (text == &username ? "user name" : "password") +
                   " holds a line break or NUL, which IMAP cannot send");
    }
  }
  state_->password = password;
  state_->loginPending = true;
  Result<void> r = run("imap login", "LOGIN " + astring(username) + " " + astring(password), {},
                       password);
  state_->loginPending = false;
  if (!state_->heldBack.empty()) {
    if (state_->debug) log::WriteRaw(MaskPassword(state_->heldBack, password));
    state_->heldBack.clear();
  }
  // The refusal's text is the server's and may quote the command: run masks the password in it
  // whatever its length (the log's own search of secrets skips short ones).
  return r;
}

Result<void> Session::SelectInbox() { return run("imap select \"INBOX\"", "SELECT INBOX", {}); }

Result<std::vector<uint32_t>> Session::Search(const std::string& subject) {
  std::vector<uint32_t> ids;
  Result<void> r = run("imap search", "UID SEARCH HEADER Subject " + astring(subject),
                       [&](Reply& reply) {
                         if (reply.search) {
                           ids.insert(ids.end(), reply.numbers.begin(), reply.numbers.end());
                         }
                       });
  if (!r) return std::move(r).error();
  return ids;
}

Result<std::vector<MailSummary>> Session::Describe(const std::vector<uint32_t>& uids) {
  std::vector<MailSummary> mails;
  if (uids.empty()) return mails;
  Result<void> r = run("imap fetch", "UID FETCH " + uidSet(uids) + " (UID ENVELOPE RFC822.SIZE)",
                       [&](Reply& reply) {
                         // Flag updates the server sends on its own carry no size and describe
                         // no mail we asked for.
                         if (!reply.fetch || !reply.fetch->uid || !reply.fetch->size) return;
                         mails.push_back(MailSummary{*reply.fetch->uid, reply.fetch->envelopeDate,
                                                     *reply.fetch->size});
                       });
  if (!r) return std::move(r).error();
  return mails;
}

Result<std::vector<FetchedMail>> Session::Fetch(const std::vector<uint32_t>& uids) {
  std::vector<FetchedMail> mails;
  if (uids.empty()) return mails;
  // BODY[], not BODY.PEEK[]: the server marks the mails as read.
  Result<void> r = run("imap fetch", "UID FETCH " + uidSet(uids) + " (ENVELOPE FLAGS BODY[])",
                       [&](Reply& reply) {
                         // Flag updates the server sends on its own carry no body and are not
                         // fetched mails.
                         if (!reply.fetch || !reply.fetch->body) return;
                         mails.push_back(FetchedMail{reply.fetch->envelopeDate,
                                                     std::move(*reply.fetch->body),
                                                     reply.fetch->uid.value_or(0)});
                       });
  if (!r) return std::move(r).error();
  return mails;
}

void Session::SendLogout() {
  (void)state_->wire->Send(std::to_string(++state_->tag) + " LOGOUT\r\n");
}

}  // namespace zavrin::imap
