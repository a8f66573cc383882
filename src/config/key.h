// Module-internal: the one spelling of a key the loader compares by.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace zavrin::config {

// Keys match without regard to ASCII case: "Requester_Email" is held as "requester_email".
inline std::string lowerKey(std::string_view s) { return AsciiLower(s); }

}  // namespace zavrin::config
