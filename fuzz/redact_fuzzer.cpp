// Fuzzes the redaction and the escaping of traces: echoed bodies and headers come from the CA.
// The first byte gives the length of a secret registered from the input's start; the rest is
// the text. Invariants: the registered secret never survives redaction; an escaped text holds
// no control byte but the line feed.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzzer.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = zavrin::fuzz::AsText(data + 1, size - 1);
  const std::string_view secret = all.substr(0, std::min<size_t>(data[0] % 24, all.size()));
  const std::string_view text = all.substr(secret.size());
  zavrin::fuzz::NoThrow("redaction", [&] {
    // A secret the mask itself could build is not a useful probe.
    const bool probe = secret.size() >= zavrin::log::kMinFreeTextSecret &&
                       std::string(zavrin::log::kMask).find(secret) == std::string::npos &&
                       secret.find('<') == std::string_view::npos &&
                       secret.find('>') == std::string_view::npos;
    if (probe) zavrin::log::RegisterSecret(secret);
    const std::string out = zavrin::log::Redact(text);
    if (probe) FUZZ_CHECK(out.find(secret) == std::string::npos);
    const std::string escaped = zavrin::log::EscapeControls(out);
    for (char c : escaped) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(c == '\n' || (b >= 0x20 && b != 0x7F));
    }
  });
  return 0;
}
