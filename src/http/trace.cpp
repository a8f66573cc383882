#include "http/trace.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zavrin::http {

namespace {

constexpr std::array<std::string_view, 5> kSecretHeaders = {
    "authorization", "requestverificationtoken", "x-api-key", "cookie", "set-cookie"};

bool isSecret(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!lower.empty() && (lower.back() == ' ' || lower.back() == '\t')) lower.pop_back();
  return std::find(kSecretHeaders.begin(), kSecretHeaders.end(), lower) != kSecretHeaders.end();
}

}  // namespace

std::string MaskHeaderBlock(std::string_view block, bool& inSecret) {
  std::string out;
  while (!block.empty()) {
    auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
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

}  // namespace zavrin::http
