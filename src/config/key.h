// Module-internal: the one spelling of a key the loader compares by.
#pragma once

#include <string>
#include <string_view>

namespace zavrin::config {

// Keys match without regard to ASCII case: "Requester_Email" is held as "requester_email".
inline std::string lowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zavrin::config
