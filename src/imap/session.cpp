#include "imap/session.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>

#include "base/handle.h"
#include "base/strings.h"
#include "imap/transport.h"
#include "log/log.h"

namespace zavrin::imap {

namespace {

using SearchKeyPtr = std::unique_ptr<mailimap_search_key, FreeWith<mailimap_search_key_free>>;
using SetPtr = std::unique_ptr<mailimap_set, FreeWith<mailimap_set_free>>;
using FetchTypePtr = std::unique_ptr<mailimap_fetch_type, FreeWith<mailimap_fetch_type_free>>;
using ClistSearchPtr = std::unique_ptr<clist, FreeWith<mailimap_search_result_free>>;
using ClistFetchPtr = std::unique_ptr<clist, FreeWith<mailimap_fetch_list_free>>;

char* duplicate(std::string_view s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p != nullptr) {
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
  }
  return p;
}

}  // namespace

struct Session::State {
  mailimap* imap = nullptr;
  std::shared_ptr<StreamVerdict> verdict;
  bool debug = false;
  std::string password;  // for masking the trace; set just before LOGIN
  // While LOGIN waits for its reply, what the server sends is held back to each line's end
  // and written with the password masked, whatever its length: a server may echo the command.
  bool loginPending = false;
  std::string heldBack;
};

namespace {

// libetpan's logger: every byte of the exchange, in both directions. No exception may leave it.
void trace(mailimap*, int type, const char* text, size_t size, void* context) {
  try {
    auto* state = static_cast<Session::State*>(context);
    if (!state->debug || text == nullptr) return;
    switch (type) {
      case MAILSTREAM_LOG_TYPE_DATA_RECEIVED:
        if (state->loginPending) {
          // The password holds no line break, so a whole line holds it whole.
          state->heldBack.append(text, size);
          const size_t end = state->heldBack.rfind('\n');
          if (end == std::string::npos) break;
          log::WriteRaw(
              MaskPassword(std::string_view(state->heldBack).substr(0, end + 1), state->password));
          state->heldBack.erase(0, end + 1);
          break;
        }
        log::WriteRaw(std::string_view(text, size));
        break;
      case MAILSTREAM_LOG_TYPE_DATA_SENT:
        log::WriteRaw(MaskPassword(std::string_view(text, size), state->password));
        break;
      case MAILSTREAM_LOG_TYPE_DATA_SENT_PRIVATE: {
        // libetpan marks the whole LOGIN command private. Show it with the password masked
        // when the password is found whole in it, else show nothing of it.
        const std::string_view sent(text, size);
        std::string masked = MaskPassword(sent, state->password);
        if (state->password.empty() || masked == sent) {
          masked = std::string(log::kMask) + (sent.ends_with("\r\n") ? "\r\n" : "");
        }
        log::WriteRaw(masked);
        break;
      }
      default:
        break;
    }
  } catch (...) {
  }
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

Session::~Session() {
  if (state_->imap == nullptr) return;
  // mailimap_free would send LOGOUT and wait for its reply: close the stream first, so that
  // LOGOUT goes only where it belongs (SendLogout) and nothing waits on the server here.
  if (state_->imap->imap_stream != nullptr) {
    mailstream_close(state_->imap->imap_stream);
    state_->imap->imap_stream = nullptr;
  }
  mailimap_free(state_->imap);
}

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
  state->verdict = transport.verdict;
  state->imap = mailimap_new(0, nullptr);
  if (state->imap == nullptr) return Error("out of memory");
  std::unique_ptr<Session> session(new Session(std::move(state)));
  mailimap_set_logger(session->state_->imap, trace, session->state_.get());
  // The session owns the stream from here on, whatever the greeting brings.
  const int r = mailimap_connect(session->state_->imap, transport.stream.release());
  if (r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR_AUTHENTICATED) {
    return session->stepError("imap greeting from " + peer, r);
  }
  return session;
}

Error Session::stepError(const std::string& step, int code, const std::string& secret) const {
  if (!state_->verdict->failure.empty()) return Error(step + ": " + state_->verdict->failure);
  if (code == MAILIMAP_ERROR_STREAM) return Error(step + ": connection lost");
  if (code == MAILIMAP_ERROR_PARSE) return Error(step + ": unreadable reply from the server");
  const char* text = state_->imap->imap_response;
  if (text != nullptr && *text != '\0')
    return Error(step + " failed: " + MaskPassword(text, secret));
  return Error(step + " failed (libetpan error " + std::to_string(code) + ")");
}

Result<void> Session::Login(const std::string& username, const std::string& password) {
  // libetpan writes a quoted string with a line break inside as it stands, which would end the
  // LOGIN command early and send the rest as a command of its own; a NUL would cut the text.
  for (const std::string* text : {&username, &password}) {
    if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error(std::string("imap login: the ") +
                   (text == &username ? "user name" : "password") +
                   " holds a line break or NUL, which IMAP cannot send");
    }
  }
  state_->password = password;
  state_->loginPending = true;
  const int r = mailimap_login(state_->imap, username.c_str(), password.c_str());
  state_->loginPending = false;
  if (!state_->heldBack.empty()) {
    if (state_->debug) log::WriteRaw(MaskPassword(state_->heldBack, password));
    state_->heldBack.clear();
  }
  // The refusal's text is the server's and may quote the command: the password is masked in it
  // whatever its length (the log's own search of secrets skips short ones).
  if (r != MAILIMAP_NO_ERROR) return stepError("imap login", r, password);
  return Ok{};
}

Result<void> Session::SelectInbox() {
  const int r = mailimap_select(state_->imap, "INBOX");
  if (r != MAILIMAP_NO_ERROR) return stepError("imap select \"INBOX\"", r);
  return Ok{};
}

Result<std::vector<uint32_t>> Session::Search(const std::string& subject) {
  char* header = duplicate("Subject");
  char* value = duplicate(subject);
  SearchKeyPtr key(header && value ? mailimap_search_key_new_header(header, value) : nullptr);
  if (!key) {
    free(header);
    free(value);
    return Error("out of memory");
  }
  clist* found = nullptr;
  const int r = mailimap_uid_search(state_->imap, nullptr, key.get(), &found);
  ClistSearchPtr owned(found);
  if (r != MAILIMAP_NO_ERROR) return stepError("imap search", r);
  std::vector<uint32_t> ids;
  for (clistiter* it = found ? clist_begin(found) : nullptr; it != nullptr; it = clist_next(it)) {
    ids.push_back(*static_cast<uint32_t*>(clist_content(it)));
  }
  return ids;
}

namespace {

// The UID set of `uids` (any order), runs of consecutive numbers as ranges ("1:1000"), keeping
// the command short.
SetPtr uidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  SetPtr set(mailimap_set_new_empty());
  if (!set) return nullptr;
  for (size_t i = 0; i < uids.size();) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1) ++j;
    if (mailimap_set_add_interval(set.get(), uids[i], uids[j]) != MAILIMAP_NO_ERROR) {
      return nullptr;
    }
    i = j + 1;
  }
  return set;
}

// The static items of one FETCH response, each handed to `take`.
template <typename Take>
void eachItem(const mailimap_msg_att* message, Take take) {
  for (clistiter* a = clist_begin(message->att_list); a != nullptr; a = clist_next(a)) {
    const auto* item = static_cast<const mailimap_msg_att_item*>(clist_content(a));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static != nullptr) {
      take(*item->att_data.att_static);
    }
  }
}

std::string envelopeDate(const mailimap_msg_att_static& s) {
  if (s.att_data.att_env == nullptr || s.att_data.att_env->env_date == nullptr) return {};
  return s.att_data.att_env->env_date;
}

}  // namespace

Result<ClistFetchPtr> Session::uidFetch(const std::vector<uint32_t>& uids,
                                        std::initializer_list<mailimap_fetch_att*> atts) {
  FetchTypePtr type(mailimap_fetch_type_new_fetch_att_list_empty());
  bool built = type != nullptr;
  for (mailimap_fetch_att* att : atts) {
    if (built && att != nullptr &&
        mailimap_fetch_type_new_fetch_att_list_add(type.get(), att) == MAILIMAP_NO_ERROR) {
      continue;
    }
    built = false;
    if (att != nullptr) mailimap_fetch_att_free(att);
  }
  SetPtr set = uidSet(uids);
  if (!built || !set) return Error("out of memory");
  clist* result = nullptr;
  const int r = mailimap_uid_fetch(state_->imap, set.get(), type.get(), &result);
  // On a refused FETCH (a tagged NO or BAD with no message, as Dovecot answers for expunged
  // mails) libetpan frees the list itself and leaves `result` pointing at it: only a successful
  // fetch hands the list over.
  ClistFetchPtr owned(r == MAILIMAP_NO_ERROR ? result : nullptr);
  if (r != MAILIMAP_NO_ERROR) return stepError("imap fetch", r);
  return owned;
}

Result<std::vector<MailSummary>> Session::Describe(const std::vector<uint32_t>& uids) {
  Result<ClistFetchPtr> result =
      uidFetch(uids, {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_envelope(),
                      mailimap_fetch_att_new_rfc822_size()});
  if (!result) return std::move(result).error();
  std::vector<MailSummary> mails;
  for (clistiter* it = *result ? clist_begin(result->get()) : nullptr; it != nullptr;
       it = clist_next(it)) {
    MailSummary mail;
    bool hasUid = false, hasSize = false;
    eachItem(static_cast<const mailimap_msg_att*>(clist_content(it)),
             [&](const mailimap_msg_att_static& s) {
               if (s.att_type == MAILIMAP_MSG_ATT_UID) {
                 mail.uid = s.att_data.att_uid;
                 hasUid = true;
               } else if (s.att_type == MAILIMAP_MSG_ATT_ENVELOPE) {
                 mail.envelopeDate = envelopeDate(s);
               } else if (s.att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) {
                 mail.size = s.att_data.att_rfc822_size;
                 hasSize = true;
               }
             });
    // Flag updates the server sends on its own carry no size and describe no mail we asked for.
    if (hasUid && hasSize) mails.push_back(std::move(mail));
  }
  return mails;
}

Result<std::vector<FetchedMail>> Session::Fetch(const std::vector<uint32_t>& uids) {
  Result<ClistFetchPtr> result =
      uidFetch(uids, {mailimap_fetch_att_new_envelope(), mailimap_fetch_att_new_flags(),
                      // BODY[], not BODY.PEEK[]: the server marks the mails as read.
                      mailimap_fetch_att_new_body_section(mailimap_section_new(nullptr))});
  if (!result) return std::move(result).error();
  std::vector<FetchedMail> mails;
  for (clistiter* it = *result ? clist_begin(result->get()) : nullptr; it != nullptr;
       it = clist_next(it)) {
    FetchedMail mail;
    bool hasBody = false;
    eachItem(static_cast<const mailimap_msg_att*>(clist_content(it)),
             [&](const mailimap_msg_att_static& s) {
               if (s.att_type == MAILIMAP_MSG_ATT_UID) {
                 mail.uid = s.att_data.att_uid;
               } else if (s.att_type == MAILIMAP_MSG_ATT_ENVELOPE) {
                 mail.envelopeDate = envelopeDate(s);
               } else if (s.att_type == MAILIMAP_MSG_ATT_BODY_SECTION &&
                          s.att_data.att_body_section != nullptr) {
                 const mailimap_msg_att_body_section* body = s.att_data.att_body_section;
                 if (body->sec_body_part != nullptr) {
                   mail.raw.assign(body->sec_body_part, body->sec_length);
                 }
                 hasBody = true;
               }
             });
    // Flag updates the server sends on its own carry no body and are not fetched mails.
    if (hasBody) mails.push_back(std::move(mail));
  }
  return mails;
}

void Session::SendLogout() {
  mailstream* stream = state_->imap->imap_stream;
  if (stream == nullptr) return;
  const std::string command = std::to_string(state_->imap->imap_tag + 1) + " LOGOUT\r\n";
  if (mailstream_write(stream, command.data(), command.size()) >= 0) mailstream_flush(stream);
}

}  // namespace zavrin::imap
