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
// A shorthand letter (one byte of the word) in single quotes, escaped where it is not a
// printable ASCII character: 'x', '\'', '\n', '\xc3' (the first byte of "é").
std::string QuoteLetter(char c);

}  // namespace zavrin::cli
