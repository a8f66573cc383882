// The manual page zavrin(1), rendered in roff from the command tree, so that every option the
// help texts show appears in it with its environment variable and configuration key.
#pragma once

#include <string>

#include "cli/cli.h"

namespace zavrin::cmd {

// The whole page for `root` (the tree NewRootCommand builds), ready for man -l.
std::string ManPage(const cli::Command& root);

// The README's table of the settings read from the environment alone, in Markdown, from the
// same rows as the manual's ENVIRONMENT section.
std::string SettingsTable();

}  // namespace zavrin::cmd
