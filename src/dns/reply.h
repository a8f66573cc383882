// Reading the replies the provider gets: the judgement of an update's reply and the TXT texts
// of a look-up's. Pure functions of the reply's bytes; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/dns.h"
#include "dns/tsig.h"

namespace zavrin::dns {

// Success when the reply to an update signed with MAC `requestMac` is signed by `signer`
// within its fudge of `now` and says NOERROR. Fails with "no response received", the reading or
// verification error, "unsigned reply to signed update" (NOERROR without TSIG) or
// "bad return code: %s".
[[nodiscard]] Result<void> judgeUpdateReply(std::string_view reply, std::string_view requestMac,
                                            const TsigSigner& signer, int64_t now);

// The TXT records of the reply's answer section, in answer order, each with its
// character-strings and their concatenation; the response code is not examined. Fails only
// when the reply cannot be read.
[[nodiscard]] Result<std::vector<ServedTxt>> txtAnswers(std::string_view reply);

}  // namespace zavrin::dns
