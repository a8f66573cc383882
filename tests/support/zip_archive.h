// ZIP archives built in memory with libzip, for tests and benchmarks of the code that reads
// them. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavrin::testsupport {

struct ZipMember {
  std::string name{};
  std::string data{};
  bool deflate = false;  // stored when false
  // External attributes as (creator system, attribute word) when set, e.g. {3, 040755 << 16}
  // for a Unix directory or {0, 0x10} for an MS-DOS one.
  std::optional<std::pair<uint8_t, uint32_t>> attributes{};
};

// The archive holding `members` in order; a name ending in "/" becomes a directory entry.
// Empty when libzip fails.
std::string MakeZip(const std::vector<ZipMember>& members);

}  // namespace zavrin::testsupport
