// Fuzzes the decoding of the CA's organisation match answer (a JSON array of organisations).
#include "fuzz/decode_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zavrin::fuzz::DecodeOne<std::vector<zavrin::models::OrganizationResponse>>(data, size);
}
