// Owning handles for the ldns objects the module builds, and the few wire helpers every file
// of the module needs. Not thread-shared: each call builds its own.
#pragma once

// ldns defines bool, true and false as macros unless stdbool.h came first; in C++ that
// breaks the standard headers included after it.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/result.h"

namespace zavrin::dns {

using PktPtr = std::unique_ptr<ldns_pkt, FreeWith<ldns_pkt_free>>;
using RrPtr = std::unique_ptr<ldns_rr, FreeWith<ldns_rr_free>>;
using RdfPtr = std::unique_ptr<ldns_rdf, FreeWith<ldns_rdf_deep_free>>;
using BytesPtr = std::unique_ptr<uint8_t, FreeWith<free>>;

inline std::string asText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline uint16_t readU16(std::string_view wire, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(wire[at]) << 8) | static_cast<uint8_t>(wire[at + 1]));
}

inline void writeU16(std::string& wire, size_t at, uint16_t v) {
  wire[at] = static_cast<char>(v >> 8);
  wire[at + 1] = static_cast<char>(v & 0xff);
}

inline void appendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The packet in wire form without name compression (ldns_pkt2wire would compress).
inline Result<std::string> uncompressedWire(const ldns_pkt* pkt) {
  std::unique_ptr<ldns_buffer, FreeWith<ldns_buffer_free>> buffer(ldns_buffer_new(LDNS_MAX_PACKETLEN));
  if (!buffer) return Error("out of memory");
  const ldns_status status = ldns_pkt2buffer_wire_compress(buffer.get(), pkt, nullptr);
  if (status != LDNS_STATUS_OK) {
    return Error(std::string("cannot encode the message: ") + ldns_get_errorstr_by_id(status));
  }
  return asText(ldns_buffer_begin(buffer.get()), ldns_buffer_position(buffer.get()));
}

}  // namespace zavrin::dns
