// Fuzzes the decoding of the CA's list of the requester's own transactions.
#include "fuzz/decode_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zavrin::fuzz::DecodeOne<std::vector<zavrin::models::TransactionResponse>>(data, size);
}
