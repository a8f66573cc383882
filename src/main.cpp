#include "cmd/cmd.h"

int main(int argc, char** argv) { return zavrin::cmd::Execute(argc, argv); }
