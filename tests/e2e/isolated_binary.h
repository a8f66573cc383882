// The zavrin binary as the end-to-end tests run it: its configuration search kept inside the
// test's working directory, so that a configuration file a user of the machine keeps in
// /etc/zavrin/ or /opt/zavrin/ is never read, and the tests can place files in those two
// positions of the search themselves.
#pragma once

#include <string>

namespace zavrin::e2e {

// The path of a copy of `binary` in which the search directories "/etc/zavrin/" and
// "/opt/zavrin/" read "./etc/zavrin" and "./opt/zavrin" (the same length, so nothing else in
// the file moves): relative paths, taken from the working directory. The copy sits under the
// test binary's folder as isolated/bin/zavrin, with isolated/lib a link to the lib folder beside
// the folder of `binary` (where its plugins are); it is made again when `binary` is newer, and
// is written under a temporary name and renamed, so test processes running in parallel share it
// safely. On failure (either text is
// not in the binary exactly once, or the copy cannot be written) returns "" and sets `error`.
std::string IsolatedBinary(const std::string& binary, std::string& error);

// The working-directory positions that stand for /etc/zavrin/ and /opt/zavrin/ in a run of the
// isolated binary.
inline constexpr const char* kEtcDir = "etc/zavrin";
inline constexpr const char* kOptDir = "opt/zavrin";

}  // namespace zavrin::e2e
