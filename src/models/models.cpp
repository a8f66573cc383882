// Leaf decoders, key matching, the log text of untyped values, and the two encodings.
#include "models/models.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_bounds.h"
#include "log/log.h"

namespace zavrin::models {
namespace detail {
namespace {

using nlohmann::json;

// Dumps never throw: invalid UTF-8 in a text becomes U+FFFD rather than an exception.
template <typename J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string pathText(const Path* path) {
  std::string out;
  for (const Path* p = path; p != nullptr; p = p->parent) {
    out.insert(0, p->part);
    if (p->parent != nullptr) out.insert(0, ".");
  }
  return out;
}

// Our rule for matching an answer's key to a field whose key it does not spell exactly: letters
// match without regard to case, so "DOMAIN" and "Domain" fill `domain`; the two non-ASCII
// characters whose simple case folding gives an ASCII letter match that letter too (U+212A
// KELVIN SIGN "\u212A" for k, U+017F LONG S "\u017F" for s), so "\u212Aey" fills `key`.
// `want` is one of our ASCII keys.
bool equalFold(std::string_view have, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    const char lw = static_cast<char>(w >= 'A' && w <= 'Z' ? w + ('a' - 'A') : w);
    if (i >= have.size()) return false;
    const unsigned char c = static_cast<unsigned char>(have[i]);
    if (c < 0x80) {
      const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      if (lc != lw) return false;
      ++i;
    } else if (lw == 'k' && have.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lw == 's' && have.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == have.size();
}

}  // namespace

std::string_view KindName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kString:
      return "string";
    case Type::kInt:
    case Type::kUint:
    case Type::kFloat:
      return "number";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
    default:
      return "value";
  }
}

Type TreeView::type() const {
  switch (v_->type()) {
    case json::value_t::null:
      return Type::kNull;
    case json::value_t::boolean:
      return Type::kBool;
    case json::value_t::string:
      return Type::kString;
    case json::value_t::number_integer:
      return Type::kInt;
    case json::value_t::number_unsigned:
      return Type::kUint;
    case json::value_t::number_float:
      return Type::kFloat;
    case json::value_t::array:
      return Type::kArray;
    case json::value_t::object:
      return Type::kObject;
    default:
      return Type::kOther;
  }
}

std::string TreeView::numberText() const { return "number " + dump(*v_); }

Error TypeError(std::string_view what, const Path* path, const std::string& type) {
  std::string message = "json: cannot unmarshal ";
  message += what;
  if (path == nullptr) {
    message += " into value of type ";
  } else {
    message += " into struct field " + pathText(path) + " of type ";
  }
  message += type;
  return Error(std::move(message));
}

bool KeyMatches(std::string_view have, std::string_view want) { return equalFold(have, want); }

std::string UntypedText(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    // An untyped slot holds every JSON number as a double, so 42 shows as 42 and 1000000 as
    // 1e+06, the shortest form that reads back the same.
    case json::value_t::number_integer:
      return log::Value(static_cast<double>(value.get<int64_t>())).text();
    case json::value_t::number_unsigned:
      return log::Value(static_cast<double>(value.get<uint64_t>())).text();
    case json::value_t::number_float:
      return log::Value(value.get<double>()).text();
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ' ';
        first = false;
        out += UntypedText(item);
      }
      return out + "]";
    }
    case json::value_t::object: {
      // nlohmann::json keeps object keys in byte order, the order the text lists them in.
      std::string out = "map[";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        out += UntypedText(it.value());
      }
      return out + "]";
    }
    default:
      return dump(value);
  }
}

Result<void> CheckDepth(const json& value) {
  std::vector<std::pair<const json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxDepth) return zavrin::Error("json: exceeded max depth");
    for (const json& child : *node) pending.push_back({&child, depth + 1});
  }
  return Ok{};
}

}  // namespace detail

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (auto bounded = CheckJSONBounds(text); !bounded) return std::move(bounded).error();
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) return parsed;
  // Parsed once more for the parser's own message; the first pass keeps exceptions off the
  // common path, and the text is known to be within the bounds.
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return parsed;  // not reached: a text refused once is refused again
}

std::string EncodeJSON(const ReviewRequest& request) {
  nlohmann::ordered_json out;
  out["startIndex"] = request.StartIndex;
  out["status"] = request.Status;
  nlohmann::ordered_json filters = nlohmann::ordered_json::array();
  for (const nlohmann::json& f : request.FilterPostDTOs)
    filters.push_back(nlohmann::ordered_json(f));
  out["filterPostDTOs"] = std::move(filters);
  return detail::dump(out);
}

std::string EncodeJSON(const std::vector<Domain>& domains) {
  if (domains.empty()) return "null";
  nlohmann::json out = nlohmann::json::array();
  for (const Domain& d : domains) out.push_back(nlohmann::json::object({{"domain", d.Domain}}));
  return detail::dump(out);
}

}  // namespace zavrin::models
