// Fuzzes the reading of one raw mail as the reader fetches it: MIME leaf parts, transfer
// decoding, the record-line pattern; and the Date header reading on the input's first line.
// Invariants: every code found is for a requested domain and holds no "&quot;" (the code ends
// at the first one); a date reads back in the RFC 3339 form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzer.h"
#include "imap/mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = zavrin::fuzz::AsText(data, size);
  static const zavrin::imap::CodeMatcher matcher;
  // "c.example." is wanted with its final dot, matched with or without one in the mail.
  static const std::vector<std::string> domains = {"a.example", "b.example", "example",
                                                   "c.example."};
  zavrin::fuzz::NoThrow("ExtractCodes", [&] {
    zavrin::Result<std::vector<zavrin::imap::CodeMatcher::Match>> found =
        zavrin::imap::ExtractCodes(in, domains, matcher);
    if (!found) {
      FUZZ_CHECK(!found.error().message().empty());
      return;
    }
    for (const auto& m : *found) {
      FUZZ_CHECK(m.domain == "a.example" || m.domain == "b.example" || m.domain == "example" ||
                 m.domain == "c.example.");
      FUZZ_CHECK(m.code.find("&quot;") == std::string::npos);
    }
  });
  zavrin::fuzz::NoThrow("ParseMailDate", [&] {
    const std::string_view firstLine = in.substr(0, in.find('\n'));
    const zavrin::imap::MailDate date = zavrin::imap::ParseMailDate(firstLine);
    const std::string text = zavrin::imap::FormatMailDate(date);
    FUZZ_CHECK(text.size() >= 24 && text[4] == '-' && text[10] == 'T' && text[19] == '.');
  });
  return 0;
}
