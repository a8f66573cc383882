// The global options every command inherits, as the run handlers read them.
#pragma once

#include <string>

namespace zavrin::cmd {

struct GlobalOptions {
  bool debug = false;               // option debug: protocol traces of the network clients
  std::string environment;          // option environment: "production", "staging" or "devel"
  std::string apiKey;               // loader key api_key (option api-key, ZAVRIN_API_KEY, file)
  std::string organizationID;       // loader key organization_id
};

}  // namespace zavrin::cmd
