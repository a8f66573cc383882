// The masking of the HTTP trace (module-internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavrin::http {

// What the trace shows in place of a secret header value.
inline constexpr std::string_view kMask = "<masked>";

// A block of header lines as libcurl reports it, one line per header with "\n" endings, the
// values of Authorization, RequestVerificationToken, X-API-Key, Cookie and Set-Cookie replaced
// by kMask, and so are the folded lines (starting with white space) that continue them; blank
// lines are dropped. `inSecret` carries whether the last line was part of a secret header
// across calls, for headers that arrive one line per call.
std::string MaskHeaderBlock(std::string_view block, bool& inSecret);
std::string MaskHeaderBlock(std::string_view block);

// A response body for the trace: when it is JSON holding text members named in `fields`, it is
// re-written with their values replaced by kMask; otherwise it is returned as it stands.
std::string MaskJSONFields(std::string_view body, const std::vector<std::string>& fields);

}  // namespace zavrin::http
