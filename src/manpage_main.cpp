// zavrin-manpage: writes zavrin(1) to standard output. Run by the build; not installed.
#include <cstdio>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/manpage.h"

// With --settings-table: the README's table of the environment-only settings instead.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--settings-table") {
    const std::string table = zavrin::cmd::SettingsTable();
    return std::fwrite(table.data(), 1, table.size(), stdout) == table.size() ? 0 : 1;
  }
  auto root = zavrin::cmd::NewRootCommand();
  if (!root) {
    std::fprintf(stderr, "zavrin-manpage: %s\n", root.error().message().c_str());
    return 1;
  }
  const std::string page = zavrin::cmd::ManPage(**root);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
