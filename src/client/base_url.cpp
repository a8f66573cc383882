// The CA API base URL of an environment name.
#include <cstdlib>

#include "client/client.h"

namespace zavrin::client {

std::string BaseURL(std::string_view environment) {
  if (const char* override = std::getenv("ZAVRIN_BASE_URL");
      override != nullptr && *override != '\0') {
    // Paths are appended as they stand, so a trailing slash would double up.
    std::string url(override);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  if (environment == "devel") return "https://api.devel.zavrin.example";
  if (environment == "staging") return "https://api.staging.zavrin.example";
  return "https://api.zavrin.example";
}

}  // namespace zavrin::client
