// Fuzzes the decoding of every CA answer record that has no target of its own: the first byte
// picks the record (or a list of it), the rest is the JSON answer.
#include <tuple>
#include <vector>

#include "fuzz/decode_fuzzer.h"

namespace {

using namespace zavrin::models;

// Adding a record here covers it and the list of it.
using Records = std::tuple<CertificateRequestResponse, ReviewGetDTOs, ReviewResponse, Domains,
                           TransactionDomain, Orders, Organization, BulkCertificateListEntry,
                           BulkCertificateEntry, SmimeBulkResponse, Domain>;

template <size_t I = 0>
int decodeRecord(size_t pick, const uint8_t* data, size_t size) {
  if constexpr (I < std::tuple_size_v<Records>) {
    using R = std::tuple_element_t<I, Records>;
    if (pick == 2 * I) return zavrin::fuzz::DecodeOne<R>(data, size);
    if (pick == 2 * I + 1) return zavrin::fuzz::DecodeOne<std::vector<R>>(data, size);
    return decodeRecord<I + 1>(pick, data, size);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  return decodeRecord(data[0] % (2 * std::tuple_size_v<Records>), data + 1, size - 1);
}
