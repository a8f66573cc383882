// Reading one whole IMAP server response (as Wire::ReadResponse frames it) into the few things
// the session uses: a tagged reply's status and text, a status response, SEARCH numbers, and
// the UID, size, envelope date and body section of a FETCH response. Every other response and
// attribute is read over by its form and left aside. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zavrin::imap {

// What one FETCH response carried of the attributes the session asks for.
struct FetchData {
  std::optional<uint32_t> uid;
  std::optional<uint64_t> size;       // RFC822.SIZE
  std::string envelopeDate;           // the envelope's date; empty when NIL or no envelope
  std::optional<std::string> body;    // a BODY[...] section; empty text when NIL
};

struct Reply {
  enum class Kind { kTagged, kUntagged, kContinuation };
  Kind kind = Kind::kUntagged;
  std::string tag;     // a tagged reply's tag
  // "OK", "NO" or "BAD" of a tagged reply; "OK", "NO", "BAD", "BYE" or "PREAUTH" of an untagged
  // status response (in capitals); empty for data.
  std::string status;
  std::string text;    // a status's human-readable text, without its [code]
  bool search = false;  // "* SEARCH ..."
  std::vector<uint32_t> numbers;  // its numbers, in order
  std::optional<FetchData> fetch;  // "* N FETCH (...)"
};

// Reads `response` (one response, literals inline, ending in a line feed). Fails with
// "unreadable reply from the server" when it is not an IMAP response.
[[nodiscard]] Result<Reply> ParseReply(std::string_view response);

}  // namespace zavrin::imap
