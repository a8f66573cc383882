// Fuzzes the masking of the HTTP trace: header blocks and JSON bodies come from the CA. The
// first byte picks one of the two and, for headers, where libcurl's delivery is cut in two.
// Invariants: masked headers come out as whole lines; a masked body is the input unchanged, a
// re-written document that shows the mask, or the notice for a document too deep to show.
#include <string>
#include <string_view>

#include "fuzz/fuzzer.h"
#include "http/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = zavrin::fuzz::AsText(data + 1, size - 1);
  zavrin::fuzz::NoThrow("trace masking", [&] {
    if (data[0] & 1) {
      const std::string masked = zavrin::http::MaskJSONFields(text, {"password", "token"});
      FUZZ_CHECK(masked == text || masked.find(zavrin::http::kMask) != std::string::npos ||
                 masked.starts_with("[body not shown"));
      return;
    }
    const size_t cut = (data[0] >> 1) % (text.size() + 1);
    bool inSecret = false;
    std::string masked = zavrin::http::MaskHeaderBlock(text.substr(0, cut), inSecret);
    masked += zavrin::http::MaskHeaderBlock(text.substr(cut), inSecret);
    FUZZ_CHECK(masked.empty() || masked.back() == '\n');
  });
  return 0;
}
