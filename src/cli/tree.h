// Helpers shared within the cli module: the help and completion writers, option errors and
// dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace zavrin::cli {

// The subcommands of `c`, sorted by name.
std::vector<const Command*> SortedCommands(const Command& c);
// The value placeholder shown after an option name in help: "string", "int", "strings" or none.
std::string ValueName(const Option& o);
// A double-quoted text with Go's escapes, so that a value with line feeds stays on one line.
std::string Quote(std::string_view s);

}  // namespace zavrin::cli
