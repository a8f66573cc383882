// Fuzzes the replies the DNS provider reads: the judgement of an update's reply (reading, the
// TSIG split, MAC and time checks with both kinds of signer) and the TXT texts of a look-up's.
#include <string>

#include "dns/reply.h"
#include "dns/tsig.h"
#include "fuzz/fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply = zavrin::fuzz::AsText(data, size);
  zavrin::fuzz::NoThrow("dns replies", [&] {
    using namespace zavrin::dns;
    const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldA==";
    const std::string requestMac(32, '\x5a');
    const Md5provider md5(secret);
    const HmacSigner sha({{"sha256-key.", secret}, {"key.", secret}});
    for (const TsigSigner* signer : {static_cast<const TsigSigner*>(&md5), static_cast<const TsigSigner*>(&sha)}) {
      auto judged = judgeUpdateReply(reply, requestMac, *signer, 1700000000);
      FUZZ_CHECK(judged.ok() || !judged.error().message().empty());
    }
    auto texts = txtAnswers(reply);
    if (!texts) {
      FUZZ_CHECK(!texts.error().message().empty());
      return;
    }
    size_t total = 0;
    for (const ServedTxt& t : *texts) {
      size_t joined = 0;
      for (const std::string& s : t.strings) joined += s.size();
      FUZZ_CHECK(joined == t.text.size());
      total += joined;
      // What a server holds can always be rebuilt into a record for its deletion.
      auto rebuilt = NewTXTRecordFromStrings("example.test", t.strings);
      FUZZ_CHECK(rebuilt.ok() && TxtStrings(*rebuilt) == t.strings);
    }
    FUZZ_CHECK(total <= size);
    auto split = splitTsig(reply);
    if (split && split->tsig) FUZZ_CHECK(split->message.size() < size);
  });
  return 0;
}
