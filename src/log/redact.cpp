// The one redaction every log line and raw write passes through: the registered secrets wherever
// they stand, and every value at a place that holds secrets (a credential header, a password or
// token member, the user part of a URL) whatever it is.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "log/log.h"

namespace zavrin::log {
namespace {

// The free-text secrets, in every encoding they may be echoed in; longest first, so that a
// secret holding another is masked whole. Never freed: a line may be written while the process
// ends.
std::shared_mutex g_secretMutex;
std::vector<std::string>* g_secrets = nullptr;

// Members, form fields and query parameters whose value is a secret, in lower case.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "password",      "token",     "revocationcode", "pickuppassword", "authorization",
    "requestverificationtoken", "__requestverificationtoken", "x-api-key", "cookie",
    "set-cookie"};
// Header names whose whole value is a secret, in lower case.
constexpr std::array<std::string_view, 5> kSecretHeaders = {
    "authorization", "requestverificationtoken", "x-api-key", "cookie", "set-cookie"};

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Whether `key` is one of the lower-case names of `set`, in any case (no allocation: every ':'
// and '=' of a text asks).
template <size_t N>
bool isOneOf(std::string_view key, const std::array<std::string_view, N>& set) {
  for (std::string_view name : set) {
    if (EqualFold(name, key)) return true;
  }
  return false;
}

std::string jsonEscaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// RFC 3986 section 2.3: everything but the unreserved characters percent-encoded.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void addFreeText(std::string secret) {
  if (secret.size() < kMinFreeTextSecret) return;
  for (const std::string& s : *g_secrets) {
    if (s == secret) return;
  }
  auto at = g_secrets->begin();
  while (at != g_secrets->end() && at->size() >= secret.size()) ++at;
  g_secrets->insert(at, std::move(secret));
}

using Span = std::pair<size_t, size_t>;  // [begin, end) of a text to mask

// The end of a quoted value starting after its opening quote at `at`: the next '"' that no
// backslash escapes, or with `escaped` (a member inside a JSON text that is itself a string)
// the next backslash-quote pair.
size_t quotedEnd(std::string_view s, size_t at, bool escaped) {
  if (escaped) {
    const size_t end = s.find("\\\"", at);
    return end == std::string_view::npos ? s.size() : end;
  }
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return s.size();
}

// `"key": "value"` and `"key": 123` (also written with escaped quotes) for a secret key, with
// the colon at `colon`.
void jsonMember(std::string_view s, size_t colon, std::vector<Span>& spans) {
  size_t j = colon;
  while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
  if (j == 0 || s[j - 1] != '"') return;
  size_t keyEnd = j - 1;
  const bool escaped = keyEnd > 0 && s[keyEnd - 1] == '\\';
  if (escaped) --keyEnd;
  size_t keyBegin = keyEnd;
  while (keyBegin > 0 && isKeyChar(s[keyBegin - 1])) --keyBegin;
  if (keyBegin == 0 || s[keyBegin - 1] != '"') return;
  if (escaped && (keyBegin < 2 || s[keyBegin - 2] != '\\')) return;
  if (!isOneOf(s.substr(keyBegin, keyEnd - keyBegin), kSecretKeys)) return;
  size_t v = colon + 1;
  while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
  if (escaped && s.substr(v, 2) == "\\\"") {
    spans.emplace_back(v + 2, quotedEnd(s, v + 2, true));
  } else if (!escaped && v < s.size() && s[v] == '"') {
    spans.emplace_back(v + 1, quotedEnd(s, v + 1, false));
  } else {
    size_t e = v;
    while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) != 0 ||
                            s[e] == '-' || s[e] == '+' || s[e] == '.')) {
      ++e;
    }
    const std::string_view word = s.substr(v, e - v);
    if (!word.empty() && word != "null" && word != "true" && word != "false") {
      spans.emplace_back(v, e);
    }
  }
}

// `Name: value` up to the end of the line, for a credential header.
void headerLine(std::string_view s, size_t colon, std::vector<Span>& spans) {
  size_t keyBegin = colon;
  while (keyBegin > 0 && isKeyChar(s[keyBegin - 1])) --keyBegin;
  if (!isOneOf(s.substr(keyBegin, colon - keyBegin), kSecretHeaders)) return;
  size_t v = colon + 1;
  while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
  size_t e = v;
  while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
  if (e > v) spans.emplace_back(v, e);
}

// `key=value` in a form body, a query or a cookie list, for a secret key.
void formField(std::string_view s, size_t eq, std::vector<Span>& spans) {
  size_t keyBegin = eq;
  while (keyBegin > 0 && isKeyChar(s[keyBegin - 1])) --keyBegin;
  if (!isOneOf(s.substr(keyBegin, eq - keyBegin), kSecretKeys)) return;
  size_t e = eq + 1;
  while (e < s.size() && s[e] != '&' && s[e] != ';' && s[e] != '"' && s[e] != '\'' &&
         std::isspace(static_cast<unsigned char>(s[e])) == 0) {
    ++e;
  }
  if (e > eq + 1) spans.emplace_back(eq + 1, e);
}

// RFC 3986 section 3.2.1: "scheme://user:password@host"; the user part goes whole.
void urlUser(std::string_view s, size_t slashes, std::vector<Span>& spans) {
  const size_t begin = slashes + 3;
  size_t end = begin;
  size_t at = std::string_view::npos;
  while (end < s.size()) {
    const char c = s[end];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        std::isspace(static_cast<unsigned char>(c)) != 0) {
      break;
    }
    if (c == '@') at = end;
    ++end;
  }
  if (at != std::string_view::npos && at > begin) spans.emplace_back(begin, at);
}

// Every place in `s` that holds a secret by its position.
std::vector<Span> placedSecrets(std::string_view s) {
  std::vector<Span> spans;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case ':':
        if (s.substr(i, 3) == "://") {
          urlUser(s, i, spans);
        } else {
          jsonMember(s, i, spans);
          headerLine(s, i, spans);
        }
        break;
      case '=':
        formField(s, i, spans);
        break;
      default:
        break;
    }
  }
  return spans;
}

std::string masked(std::string_view s, std::vector<Span> spans) {
  if (spans.empty()) return std::string(s);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (const Span& span : spans) {
    if (span.second <= copied) continue;  // inside a span already masked
    const size_t from = std::max(span.first, copied);
    out.append(s.substr(copied, from - copied));
    if (from == span.first) out.append(kMask);
    copied = span.second;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinFreeTextSecret) return;  // masked only where it stands (see Redact)
  std::unique_lock<std::shared_mutex> lock(g_secretMutex);
  if (g_secrets == nullptr) g_secrets = new std::vector<std::string>();
  // As sent or echoed: plain, inside a JSON string, percent-encoded in a form or URL.
  addFreeText(std::string(secret));
  addFreeText(jsonEscaped(secret));
  addFreeText(percentEncoded(secret));
}

std::string Redact(std::string_view text) {
  // The places first: a secret masked inside one would hide the place (a URL's user part).
  std::string out = masked(text, placedSecrets(text));
  std::shared_lock<std::shared_mutex> lock(g_secretMutex);
  if (g_secrets == nullptr) return out;
  for (const std::string& s : *g_secrets) {
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + kMask.size())) {
      out.replace(at, s.size(), kMask);
    }
  }
  return out;
}

}  // namespace zavrin::log
