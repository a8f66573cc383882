// Loader values and their lenient conversions into the types of the configuration records.
#include <algorithm>
#include <charconv>

#include "config/config.h"

namespace zavrin::config {

namespace {

// The cases follow the order of the alternatives in data: text, list, mapping. Reordering them
// would make the error messages name the wrong kind.
const char* kindName(const Value& v) {
  switch (v.data.index()) {
    case 0: return "a text";
    case 1: return "a list";
    default: return "a mapping";
  }
}


}  // namespace

// Each item stays one element, commas and all, unlike a single text that ToList splits.
Value Value::TextList(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.push_back(Text(s));
  return Value{std::move(list)};
}

// Recurses into nested values. Nothing is quoted, so the list ["a b", "c"] reads "[a b c]" and
// cannot be parsed back.
std::string Value::Render() const {
  if (const auto* s = std::get_if<std::string>(&data)) return *s;
  std::string out;
  if (const auto* list = std::get_if<List>(&data)) {
    out = "[";
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*list)[i].Render();
    }
    return out + "]";
  }
  // A mapping is written as map[key:value ...] with its keys in sorted order, whatever order
  // the file gave them: {b: 1, a: [x, y]} reads "map[a:[x y] b:1]".
  Map sorted = std::get<Map>(data);
  // Sorts a copy, so the value keeps its own order; equal keys stay in that order too.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ' ';
    out += sorted[i].first + ":" + sorted[i].second.Render();
  }
  return out + "]";
}

// The spellings are a closed list: "yes", "on" and "tRUE" give nullopt.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

Result<long long> ParseDecimal(std::string_view text, long long min, long long max) {
  // The shape is checked first because from_chars would stop quietly at the first non-digit. An
  // optional "-" and digits pass, so "007" is 7, while "", "+5", " 5" and "12x" are refused.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("not a decimal integer");
  }
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // On overflow from_chars leaves v at 0, which could lie within the bounds, so ec has to be
  // tested as well.
  if (ec == std::errc::result_out_of_range || v < min || v > max) return Error("value out of range");
  if (ec != std::errc() || end != text.data() + text.size()) return Error("not a decimal integer");
  return v;
}

Result<std::string> ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.data)) return *s;
  return Error(std::string("expected a text, got ") + kindName(v));
}

Result<bool> ToBool(const Value& v) {
  const auto* s = std::get_if<std::string>(&v.data);
  if (s == nullptr) return Error(std::string("expected a boolean, got ") + kindName(v));
  // Empty text is false, which also covers a YAML null nested in a value, since the loader turns
  // it into empty text.
  if (s->empty()) return false;
  if (auto b = ParseBool(*s)) return *b;
  return Error("cannot parse \"" + *s + "\" as a boolean");
}

// A text is split at commas without trimming: "a,,b" gives "a", "" and "b", and "a," gives "a" and
// "". Empty text is an empty list, not one empty item. Elements of a real list are taken whole and
// must be texts.
Result<std::vector<std::string>> ToList(const Value& v) {
  std::vector<std::string> out;
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    if (s->empty()) return out;
    size_t start = 0;
    for (;;) {
      size_t comma = s->find(',', start);
      // After the last comma the length is huge, and substr cuts it to what is left.
      out.push_back(s->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (const auto* list = std::get_if<Value::List>(&v.data)) {
    for (const Value& item : *list) {
      auto text = ToText(item);
      if (!text) return Error("list element: " + text.error().message());
      out.push_back(std::move(*text));
    }
    return out;
  }
  return Error("expected a list, got a mapping");
}

}  // namespace zavrin::config
