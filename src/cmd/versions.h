// The versions of the libraries the CA connection runs with, as loaded at run time, for
// `--version`.
#pragma once

#include <string>

namespace zavrin::cmd {

// Two lines, each ending in a line feed: "libcurl 7.88.1 (OpenSSL/3.0.15)" and
// "OpenSSL 3.0.15 3 Sep 2024" (the shared libraries' own texts, not those of the headers).
std::string LibraryVersions();

}  // namespace zavrin::cmd
