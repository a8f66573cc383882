/*
 * Backs a Transport with a string in place of a connection. The server's side is fixed beforehand,
 * so what the client writes is recorded but never changes what it reads.
 */
#include "imap/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace zavrin::imap {

namespace {

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::string bytes, std::shared_ptr<std::string> written)
      : bytes_(std::move(bytes)), written_(std::move(written)) {}

  // `at_` never passes the end, so the subtraction cannot wrap; once all is read, n is 0 on each
  // further call.
  ssize_t Read(char* buffer, std::size_t size, Clock::time_point) override {
    // Short reads, so that announcements and literals split across reads as on a network.
    const std::size_t n = std::min({size, bytes_.size() - at_, std::size_t{97}});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  bool Write(std::string_view data, Clock::time_point) override {
    if (written_) written_->append(data);
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  // Shared so that the caller can still read it after the Transport has taken the stream.
  std::shared_ptr<std::string> written_;
};

}  // namespace

Result<Transport> MemoryTransport(std::string serverBytes, std::shared_ptr<std::string> clientBytes,
                          const TransportBounds& bounds) {
  return Transport{std::make_unique<MemoryStream>(std::move(serverBytes), std::move(clientBytes)),
                   bounds};
}

}  // namespace zavrin::imap
