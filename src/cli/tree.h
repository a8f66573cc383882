// Helpers shared by the help and completion writers of the cli module.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"

namespace zavrin::cli {

// The subcommands of `c`, sorted by name.
std::vector<const Command*> SortedCommands(const Command& c);
// The value placeholder shown after an option name in help: "string", "int", "strings" or none.
std::string ValueName(const Option& o);

}  // namespace zavrin::cli
