// The floor of zavrin's start-up cost: a program that does nothing, linked against the same
// shared libraries as `zavrin` (see bench/CMakeLists.txt), so that bench/startup.sh can tell
// what the dynamic loader, relocations and library constructors cost before any of our code.
// Like zavrin it links src/tls/gnutls_skip_init.cpp, which turns GnuTLS's implicit set-up off.
#include <cstdlib>

int main() { return EXIT_SUCCESS; }
