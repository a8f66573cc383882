#include "imap/memory_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zavrin::imap {

namespace {

struct Memory {
  std::string bytes;
  size_t at = 0;
  std::shared_ptr<std::string> written;
};

Memory* memoryOf(mailstream_low* s) { return static_cast<Memory*>(s->data); }

ssize_t memoryRead(mailstream_low* s, void* buf, size_t count) {
  Memory* m = memoryOf(s);
  // Short reads, so that announcements and literals split across reads as on a network.
  const size_t n = std::min({count, m->bytes.size() - m->at, size_t{97}});
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}
ssize_t memoryWrite(mailstream_low* s, const void* buf, size_t count) {
  Memory* m = memoryOf(s);
  try {  // called from C
    if (m->written) m->written->append(static_cast<const char*>(buf), count);
  } catch (...) {
    return -1;
  }
  return static_cast<ssize_t>(count);
}
int memoryClose(mailstream_low*) { return 0; }
int memoryFd(mailstream_low*) { return -1; }
void memoryFree(mailstream_low* s) {
  delete memoryOf(s);
  free(s);
}
void memoryCancel(mailstream_low*) {}
struct mailstream_cancel* memoryGetCancel(mailstream_low*) {
  return nullptr;
}
carray* memoryChain(mailstream_low*) { return nullptr; }
int memoryIdle(mailstream_low*) { return -1; }

mailstream_low_driver kMemoryDriver = {memoryRead, memoryWrite,  memoryClose,     memoryFd,
                                       memoryFree, memoryCancel, memoryGetCancel, memoryChain,
                                       memoryIdle, memoryIdle,   memoryIdle};

}  // namespace

Result<Transport> MemoryTransport(std::string serverBytes, std::shared_ptr<std::string> clientBytes,
                                  const TransportBounds& bounds) {
  auto* memory = new Memory{std::move(serverBytes), 0, std::move(clientBytes)};
  mailstream_low* low = mailstream_low_new(memory, &kMemoryDriver);
  if (low == nullptr) {
    delete memory;
    return Error("out of memory");
  }
  return BoundedTransport(low, bounds);
}

}  // namespace zavrin::imap
