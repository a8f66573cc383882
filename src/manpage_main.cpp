// zavrin-manpage: writes zavrin(1) to standard output. Run by the build; not installed.
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/manpage.h"

int main() {
  auto root = zavrin::cmd::NewRootCommand();
  if (!root) {
    std::fprintf(stderr, "zavrin-manpage: %s\n", root.error().message().c_str());
    return 1;
  }
  const std::string page = zavrin::cmd::ManPage(**root);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
