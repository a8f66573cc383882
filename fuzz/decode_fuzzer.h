// The body of the JSON record fuzz targets: parse the CA's answer as the client does (no
// exceptions, a discarded value for bad JSON), decode it into T, and render a decoded value in
// its log form, which must not throw either.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzzer.h"
#include "models/models.h"

namespace zavrin::fuzz {

template <typename T>
int DecodeOne(const uint8_t* data, size_t size) {
  NoThrow("Decode", [&] {
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return;
    auto decoded = models::Decode<T>(json);
    if (!decoded) {
      FUZZ_CHECK(!decoded.error().message().empty());
      return;
    }
    const std::string rendered = models::LogValue(*decoded).Rendered();
    FUZZ_CHECK(!rendered.empty());
  });
  return 0;
}

}  // namespace zavrin::fuzz
