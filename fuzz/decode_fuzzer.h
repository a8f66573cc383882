// The body of the JSON record fuzz targets: decode the CA's answer into T from its text as the
// client does (models::DecodeJSON: the bounds of every answer, then simdjson's document), and
// check it against the way through a tree (models::ParseJSON, then models::Decode): both must
// succeed or fail alike, fail with the same message, and give records of the same log form,
// whose rendering must not throw either. An input may describe a large answer (fuzz/repeat.h).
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
    const std::string text = ExpandRepeats(AsText(data, size), kMaxDescribedBytes);
    Result<T> decoded = models::DecodeJSON<T>(text);
    auto tree = models::ParseJSON(text);
    Result<T> viaTree = tree ? models::Decode<T>(*tree) : Result<T>(std::move(tree).error());
    FUZZ_CHECK(decoded.ok() == viaTree.ok());
    if (!decoded) {
      FUZZ_CHECK(!decoded.error().message().empty());
      FUZZ_CHECK(decoded.error().message() == viaTree.error().message());
      return;
    }
    const std::string rendered = models::LogValue(*decoded).Rendered();
    FUZZ_CHECK(!rendered.empty());
    FUZZ_CHECK(rendered == models::LogValue(*viaTree).Rendered());
  });
  return 0;
}

}  // namespace zavrin::fuzz
