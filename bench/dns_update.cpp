// One signed update adding a TXT record and one deleting it again, as a process of its own:
// the zavrin side of bench/dns_update.sh, beside nsupdate doing the same.
//
//   zavrin_dns_update ZONES_FILE DOMAIN TEXT
#include <cstdio>

#include "dns/dns.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zavrin_dns_update ZONES_FILE DOMAIN TEXT\n");
    return 2;
  }
  auto provider = zavrin::dns::NewDNSProvider(argv[1]);
  if (!provider) return 1;
  auto record = zavrin::dns::NewTXTRecord(argv[2], argv[3]);
  if (!record) {
    std::fprintf(stderr, "%s\n", record.error().message().c_str());
    return 1;
  }
  for (auto step : {&zavrin::dns::DNSProvider::Add, &zavrin::dns::DNSProvider::Delete}) {
    auto done = ((*provider).*step)(argv[2], {*record});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
