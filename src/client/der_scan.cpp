/*
 * Gives an empty list for any input, without reading it.
 */
#include "client/der_scan.h"

namespace zavrin::client {

std::vector<tls::X509Ptr> scanDERCertificates(std::string_view data) {
  (void)data;
  return {};
}

}  // namespace zavrin::client
