// The commands of zavrin: the command tree, its run handlers, and the process exit status.
#pragma once

namespace zavrin::cmd {

// Runs the root command with the process arguments; returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace zavrin::cmd
