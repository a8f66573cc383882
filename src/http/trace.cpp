/*
 * Rewrites HTTP trace text so that secret values do not show. Header blocks are handled line by
 * line, with a caller-held flag carrying the masking over to folded lines, even across calls. JSON
 * bodies are bounds-checked, parsed and walked as a tree, and are serialized anew only if a value
 * was replaced.
 */
#include "http/trace.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_bounds.h"
#include "base/strings.h"

namespace zavrin::http {

namespace {

// Entries must be lower case: isSecret lowers the name before comparing.
constexpr std::array<std::string_view, 5> kSecretHeaders = {
    "authorization", "requestverificationtoken", "x-api-key", "cookie", "set-cookie"};

bool isSecret(std::string_view name) {
  std::string lower = AsciiLower(name);
  while (!lower.empty() && (lower.back() == ' ' || lower.back() == '\t')) lower.pop_back();
  return std::find(kSecretHeaders.begin(), kSecretHeaders.end(), lower) != kSecretHeaders.end();
}

}  // namespace

std::string MaskHeaderBlock(std::string_view block, bool& inSecret) {
  std::string out;
  while (!block.empty()) {
    auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    // A last line without "\n" empties the block and ends the loop; it still gets a "\n" in the
    // output.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      inSecret = false;
      continue;
    }
    // RFC 9112 section 5.2: a line starting with white space continues the header before it.
    if (line.front() == ' ' || line.front() == '\t') {
      if (inSecret) {
        out.append(1, line.front()).append(kMask);
      } else {
        out.append(line);
      }
      out += '\n';
      continue;
    }
    auto sep = line.find_first_of(":;");
    // Set anew by each unfolded line: "Cookie: a=b" becomes "Cookie: <masked>" and sets it, while
    // "HTTP/1.1 200 OK" has no separator and clears it.
    inSecret = sep != std::string_view::npos && isSecret(line.substr(0, sep));
    if (inSecret) {
      out.append(line.substr(0, sep)).append(": ").append(kMask);
    } else {
      out.append(line);
    }
    out += '\n';
  }
  return out;
}

std::string MaskHeaderBlock(std::string_view block) {
  bool inSecret = false;
  return MaskHeaderBlock(block, inSecret);
}

std::string MaskJSONFields(std::string_view body, const std::vector<std::string>& fields) {
  if (fields.empty()) return std::string(body);
  // A document past the bounds of every answer is not parsed, so its secret members cannot be
  // found: it is not shown at all.
  if (auto bounded = CheckJSONBounds(body); !bounded) {
    return "[body not shown: " + bounded.error().message() + "]";
  }
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string(body);
  // Walked without recursion; the bounds keep the recursive dump below safe.
  bool masked = false;
  // The pointers stay valid during the walk because values are replaced in place and no member is
  // added or removed.
  std::vector<nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        // Names must match exactly, case included, at whatever depth they occur.
        if (it->is_string() && std::find(fields.begin(), fields.end(), it.key()) != fields.end()) {
          *it = kMask;
          masked = true;
        }
      }
    }
    for (nlohmann::json& child : *node) pending.push_back(&child);
  }
  // Returning the original keeps its spacing and member order, which dump would not.
  if (!masked) return std::string(body);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zavrin::http
