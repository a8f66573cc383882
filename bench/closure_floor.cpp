// The floor of zavrin's start-up cost: a program that does nothing, linked against the shared
// libraries of the `zavrin` executable (see bench/CMakeLists.txt; the plugins' libraries are
// not among them), so that bench/startup.sh can tell what the dynamic loader, relocations and
// library constructors cost before any of our code. Like zavrin it links
// src/tls/gnutls_skip_init.cpp, which turns GnuTLS's implicit set-up off.
#include <cstdlib>

int main() { return EXIT_SUCCESS; }
