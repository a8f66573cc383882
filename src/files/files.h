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
// socket ("PATH is not a regular file"), on a file over `maxBytes` ("PATH is larger than N
// bytes"), and when it cannot be opened or read ("open PATH: " and the system's reason).
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path,
                                                  size_t maxBytes = kMaxFileBytes);

// Bounds on a YAML document as a reader sees it with every alias followed (each alias counts
// as a full copy of what it names): far above any configuration or zones file, far below what
// a few kilobytes of nested aliases expand to.
inline constexpr size_t kMaxYAMLNodes = 1'000'000;
inline constexpr size_t kMaxYAMLBytes = 16 << 20;

// The YAML document of the file at `path`, read as ReadRegularFile does. A text outside the
// YAML 1.2 grammar (a quoted scalar never closed, say), a document that expands beyond the
// bounds above, and a mapping (at any depth) with the same key twice fail with "While parsing
// PATH: " and what is wrong.
[[nodiscard]] Result<YAML::Node> LoadYAMLFile(const std::string& path);

}  // namespace zavrin::files
