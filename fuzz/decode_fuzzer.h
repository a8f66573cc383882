// The body of the JSON record fuzz targets: parse the CA's answer as the client does (held to
// the bounds of every answer, then parsed without exceptions), decode it into T, and render a
// decoded value in its log form, which must not throw either. An input may describe a large
// answer (fuzz/repeat.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzzer.h"
#include "fuzz/repeat.h"
#include "models/models.h"

namespace zavrin::fuzz {

template <typename T>
int DecodeOne(const uint8_t* data, size_t size) {
  NoThrow("Decode", [&] {
    auto json = models::ParseJSON(ExpandRepeats(AsText(data, size), kMaxDescribedBytes));
    if (!json) {
      FUZZ_CHECK(!json.error().message().empty());
      return;
    }
    auto decoded = models::Decode<T>(*json);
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
