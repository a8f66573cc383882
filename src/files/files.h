// Reading the small files the tool is handed (configuration, zones, secrets) without waiting on
// them or growing with them: regular files only, bounded in size. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/result.h"

namespace zavrin::files {

// Far above any configuration or zones file; a larger one is refused, not read.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// The whole content of the regular file at `path`. Fails without blocking on a FIFO, device or
// socket ("PATH is not a regular file"), on a file over `max_bytes`, and when it cannot be
// opened or read (the text names the path and the system's reason).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path,
                                                  size_t max_bytes = kMaxFileBytes);

// The YAML document of the file at `path`, read as ReadRegularFile does; a syntax error fails
// with the parser's text.
[[nodiscard]] Result<YAML::Node> LoadYAMLFile(const std::string& path);

}  // namespace zavrin::files
