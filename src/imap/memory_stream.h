// A stream that plays a server from memory, for tests and fuzz targets: reads return the
// given bytes in short pieces, then the end of the stream; writes are kept. Not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "imap/transport.h"

namespace zavrin::imap {

// A bounded stream (as BoundedTransport makes) whose server sends `serverBytes`; what the
// client writes is appended to `*clientBytes` when it is not null.
[[nodiscard]] Result<Transport> MemoryTransport(std::string serverBytes,
                                                std::shared_ptr<std::string> clientBytes,
                                                const TransportBounds& bounds);

}  // namespace zavrin::imap
