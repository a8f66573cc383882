// Finding DER-encoded X.509 certificates anywhere inside a byte string (module-internal; the
// ZIP extraction, its tests, fuzz target and benchmark use it). Pure functions: thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "tls/openssl.h"

namespace zavrin::client {

// Every distinct certificate found at a 0x30 byte whose DER length fits the input and whose
// bytes there are its DER encoding (a parse that would re-encode to other bytes is no find), in
// the order found; after a find the scan continues behind it, after anything else one byte on.
std::vector<tls::X509Ptr> scanDERCertificates(std::string_view data);

}  // namespace zavrin::client
