// A stream that plays a server from memory, for tests and fuzz targets: reads return the
// given bytes in short pieces, then the end of the stream; writes are kept. Not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "imap/stream.h"

namespace zavrin::imap {

// A transport whose server sends `serverBytes`, with `bounds` applied by the reader; what the
// client writes is appended to `*clientBytes` when it is not null.
[[nodiscard]] Result<Transport> MemoryTransport(std::string serverBytes,
                                        std::shared_ptr<std::string> clientBytes,
                                        const TransportBounds& bounds);

}  // namespace zavrin::imap
