// Fuzzes the server side of a session as the reader meets it: the input is everything the
// server sends (greeting, then the replies to LOGIN, SELECT, UID SEARCH, the UID FETCH that
// describes the mails and the UID FETCH of their text), read through
// the same bounded stream layer as a real connection, with libetpan's response parser and the
// mail reading behind it. Nothing the client writes goes anywhere. Invariant: every step ends
// with a value or an error with a message; no crash, hang or leak.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzer.h"
#include "imap/mail.h"
#include "imap/memory_stream.h"
#include "imap/session.h"
#include "imap/transport.h"

// libetpan 1.9.4 leaks the greeting it parsed when a server greets with BYE (inside
// mailimap_connect), the section of a FETCH reply that leaves it open, the header of a flag
// keyword sent as a literal and a stand-in subtype, all out of our reach; fuzz/lsan.supp says
// more.
// LeakSanitizer reads this hook when it is linked in, so the binary also runs clean without
// LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:mailimap_greeting_new\nleak:mailimap_resp_cond_bye_new\n"
         "leak:mailimap_section_spec_new\nleak:mailimap_section_msgtext_new\n"
         "leak:mmap_string_sized_new\nleak:strdup\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavrin::imap;
  zavrin::fuzz::NoThrow("imap session", [&] {
    TransportBounds bounds;
    bounds.maxLiteralBytes = 1 << 16;
    // Totals small enough that short inputs reach them (streams of untagged data, long SEARCH
    // lines, answers that add up past the byte total).
    bounds.totals = ResponseTotals{1 << 18, 64, 256};
    zavrin::Result<Transport> transport =
        MemoryTransport(std::string(zavrin::fuzz::AsText(data, size)), nullptr, bounds);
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
  return 0;
}
