#include "dns/dns.h"

namespace zavrin::dns {

Result<void> DNSProvider::Add(std::string_view, const std::vector<Record>&) const {
  return Error("dns updates are not built yet");
}

Result<void> DNSProvider::Delete(std::string_view, const std::vector<Record>&) const {
  return Error("dns updates are not built yet");
}

Result<std::vector<std::string>> DNSProvider::LookupTxt(std::string_view) const {
  return Error("dns look-ups are not built yet");
}

}  // namespace zavrin::dns
