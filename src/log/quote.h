// The quoted form of log values, for other modules that must show a text the same way (the
// command line's error messages). Plain functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zavrin::log {

// `s` in double quotes with the escapes of the log line's quoting, whether or not a log value
// would need them: "a\"b\n\xff" for the bytes a, ", b, line feed and 0xFF.
std::string Quote(std::string_view s);

}  // namespace zavrin::log
