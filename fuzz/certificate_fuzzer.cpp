// Fuzzes the decoding of the CA's issued-certificate answer.
#include "fuzz/decode_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zavrin::fuzz::DecodeOne<zavrin::models::CertificateResponse>(data, size);
}
