// Fuzzes the server side of a session as the reader meets it: the input is everything the
// server sends (greeting, then the replies to LOGIN, SELECT, UID SEARCH, the UID FETCH that
// describes the mails and the UID FETCH of their text), read through
// the same bounded reader as a real connection (the one scan that frames and bounds the bytes),
// with the response parser and the mail reading behind it. Nothing the client writes goes
// anywhere. Invariant: every step ends with a value or an error with a message; no crash, hang
// or leak.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzer.h"
#include "imap/mail.h"
#include "imap/memory_stream.h"
#include "imap/session.h"
#include "imap/response.h"
#include "imap/wire.h"

namespace {

// The input as the server's side of a connection, under bounds small enough that short inputs
// reach them (streams of untagged data, long SEARCH lines, answers that add up past the byte
// total).
zavrin::Result<zavrin::imap::Transport> fuzzTransport(const uint8_t* data, size_t size) {
  zavrin::imap::TransportBounds bounds;
  bounds.maxLiteralBytes = 1 << 16;
  bounds.totals = zavrin::imap::ResponseTotals{1 << 18, 64, 256};
  return zavrin::imap::MemoryTransport(std::string(zavrin::fuzz::AsText(data, size)), nullptr, bounds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavrin::imap;
  zavrin::fuzz::NoThrow("imap session", [&] {
    zavrin::Result<Transport> transport = fuzzTransport(data, size);
    if (!transport) return;
    zavrin::Result<std::unique_ptr<Session>> session =
        Session::Start(std::move(*transport), false, "fuzz");
    if (!session) {
      FUZZ_CHECK(!session.error().message().empty());
      return;
    }
    Session& s = **session;
    if (zavrin::Result<void> r = s.Login("user", "password"); !r) return;
    if (zavrin::Result<void> r = s.SelectInbox(); !r) return;
    zavrin::Result<std::vector<uint32_t>> ids = s.Search(std::string(kValidationSubject));
    if (!ids) return;
    std::vector<uint32_t> wanted = *ids;
    if (wanted.empty() || wanted.size() > 64) wanted = {1, 2, 3};
    zavrin::Result<std::vector<MailSummary>> described = s.Describe(wanted);
    if (!described) {
      FUZZ_CHECK(!described.error().message().empty());
      return;
    }
    for (const MailSummary& m : *described) (void)ParseMailDate(m.envelopeDate);
    zavrin::Result<std::vector<FetchedMail>> mails = s.Fetch(wanted);
    if (!mails) {
      FUZZ_CHECK(!mails.error().message().empty());
      return;
    }
    const CodeMatcher matcher;
    for (const FetchedMail& mail : *mails) {
      (void)ParseMailDate(mail.envelopeDate);
      (void)ExtractCodes(mail.raw, {"a.example"}, matcher);
    }
    s.SendLogout();
  });
  // The same bytes read response by response, whatever the session would have asked: every
  // response the scan frames is one the parser reads or refuses with its one error.
  zavrin::fuzz::NoThrow("imap responses", [&] {
    zavrin::Result<Transport> transport = fuzzTransport(data, size);
    if (!transport) return;
    Wire wire(std::move(*transport));
    for (;;) {
      zavrin::Result<std::string> response = wire.ReadResponse();
      if (!response) {
        FUZZ_CHECK(!response.error().message().empty());
        return;
      }
      FUZZ_CHECK(!response->empty() && response->back() == '\n');
      zavrin::Result<Reply> reply = ParseReply(*response);
      if (!reply) FUZZ_CHECK(reply.error().message() == "unreadable reply from the server");
    }
  });
  return 0;
}
