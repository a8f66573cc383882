// Fuzzes the server side of a session as the reader meets it: the input is everything the
// server sends (greeting, then the replies to LOGIN, SELECT, SEARCH and FETCH), read through
// the same bounded stream layer as a real connection, with libetpan's response parser and the
// mail reading behind it. Nothing the client writes goes anywhere. Invariant: every step ends
// with a value or an error with a message; no crash, hang or leak.
#include <libetpan/libetpan.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzer.h"
#include "imap/mail.h"
#include "imap/session.h"
#include "imap/transport.h"

namespace {

// A stream layer that reads from a memory buffer and swallows writes.
struct Memory {
  std::string bytes;
  size_t at = 0;
};

ssize_t memoryRead(mailstream_low* s, void* buf, size_t count) {
  auto* m = static_cast<Memory*>(s->data);
  // Short reads, so that announcements and literals split across reads as on a network.
  const size_t n = std::min({count, m->bytes.size() - m->at, size_t{97}});
  if (n == 0) return 0;  // end of stream: the server closed
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}
ssize_t memoryWrite(mailstream_low*, const void*, size_t count) { return static_cast<ssize_t>(count); }
int memoryClose(mailstream_low*) { return 0; }
int memoryFd(mailstream_low*) { return -1; }
void memoryFree(mailstream_low* s) {
  delete static_cast<Memory*>(s->data);
  free(s);
}
void memoryCancel(mailstream_low*) {}
struct mailstream_cancel* memoryGetCancel(mailstream_low*) { return nullptr; }
carray* memoryChain(mailstream_low*) { return nullptr; }
int memoryIdle(mailstream_low*) { return -1; }

mailstream_low_driver kMemoryDriver = {memoryRead,      memoryWrite, memoryClose, memoryFd,
                                       memoryFree,      memoryCancel, memoryGetCancel,
                                       memoryChain,     memoryIdle,  memoryIdle,  memoryIdle};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavrin::imap;
  zavrin::fuzz::NoThrow("imap session", [&] {
    auto* memory = new Memory{std::string(zavrin::fuzz::AsText(data, size)), 0};
    mailstream_low* low = mailstream_low_new(memory, &kMemoryDriver);
    if (low == nullptr) {
      delete memory;
      return;
    }
    TransportBounds bounds;
    bounds.maxLiteralBytes = 1 << 16;
    zavrin::Result<Transport> transport = BoundedTransport(low, bounds);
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
