// The generic decoder and log rendering behind models.h, driven by the field tables.
// Included only by models.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_bounds.h"
#include "base/result.h"
#include "log/log.h"
#include "models/field_table.h"

namespace zavrin::models::detail {

// Where a value sits, for error texts: a chain of the outermost record's name and the keys
// below it. A null chain is the top-level value itself.
struct Path {
  const Path* parent;
  std::string_view part;
};

// The JSON kind as decode errors name it: "string", "number", "bool", "array", "object", "null".
std::string_view Kind(const nlohmann::json& value);
// "json: cannot unmarshal <what> into struct field <path> of type <type>" (or "into value of
// type <type>" for the top-level value).
Error TypeError(std::string_view what, const Path* path, const std::string& type);

// The member of `object` for `key`: the exact key, else the first key equal to it without regard
// to letter case; nullptr when there is none.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);
// Whether the object key `have` names the field key `want` (equal without regard to case).
bool KeyMatches(std::string_view have, std::string_view want);

// The log text of an untyped JSON value: null as <nil>, true and false, a number as the log's
// number form of the double it reads as (42, 1e+06), text as it stands, an array as its items
// in square brackets separated by spaces, an object as "map[" and its key:value pairs, keys in
// byte order, separated by spaces, and "]": {"b":[1,"x"],"a":null} is map[a:<nil> b:[1 x]].
std::string GoText(const nlohmann::json& value);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return "any";
  } else if constexpr (IsVector<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else {
    static_assert(IsRecord<M>, "no field table for this type");
    return "models." + std::string(Record<M>::kName);
  }
}

Result<void> DecodeValue(const nlohmann::json& v, std::string& out, const Path* path);
Result<void> DecodeValue(const nlohmann::json& v, int64_t& out, const Path* path);
Result<void> DecodeValue(const nlohmann::json& v, bool& out, const Path* path);
inline Result<void> DecodeValue(const nlohmann::json& v, nlohmann::json& out, const Path*) {
  out = v;
  return {};
}
template <typename M>
Result<void> DecodeValue(const nlohmann::json& v, std::vector<M>& out, const Path* path);
template <IsRecord R>
Result<void> DecodeValue(const nlohmann::json& v, R& out, const Path* path);

// The most elements one list decodes into, by their size: 16 MiB of records, which is some
// 19,000 of the largest (ReviewResponse, 880 bytes) and 20,000 organisations (Organization, 832
// bytes), against a few thousand domains and some hundred transactions in real answers. Each
// element is a value of the answer's tree too, but one empty object in the text ("{},", three
// bytes) becomes a whole record here, so the count of values alone would let a few MB of text
// fill a gigabyte.
inline constexpr size_t kMaxListBytes = size_t{16} << 20;

template <typename M>
Result<void> DecodeValue(const nlohmann::json& v, std::vector<M>& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(Kind(v), path, TypeName<std::vector<M>>());
  constexpr size_t kMaxElements = kMaxListBytes / sizeof(M);
  if (v.size() > kMaxElements) {
    return TypeError("array of " + std::to_string(v.size()) + " elements (at most " +
                         std::to_string(kMaxElements) + ")",
                     path, TypeName<std::vector<M>>());
  }
  out.clear();
  out.reserve(v.size());
  for (const nlohmann::json& element : v) {
    M item{};
    Result<void> r = DecodeValue(element, item, path);
    if (!r) return r;
    out.push_back(std::move(item));
  }
  return {};
}

template <IsRecord R>
Result<void> DecodeValue(const nlohmann::json& v, R& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(Kind(v), path, TypeName<R>());
  // Fields of a top-level record are named after the record; nested ones after the full path.
  const Path root{nullptr, Record<R>::kName};
  const Path* base = path != nullptr ? path : &root;
  using Fields = std::remove_cvref_t<decltype(Record<R>::kFields)>;
  std::array<const nlohmann::json*, std::tuple_size_v<Fields>> kept{};  // the members decoded
  size_t keptCount = 0;
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        auto decodeField = [&](const auto& f) {
          const nlohmann::json* member = FindKey(v, f.key);
          if (member == nullptr) return true;
          kept[keptCount++] = member;
          const Path here{base, f.key};
          result = DecodeValue(*member, out.*(f.member), &here);
          return result.ok();
        };
        (decodeField(field) && ...);
      },
      Record<R>::kFields);
  if (!result.ok() || keptCount == v.size()) return result;
  // Every other key that names a field (a case variant beside the one kept) is decoded too, as
  // if it had been the one kept: one of the wrong type fails the decode.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const nlohmann::json* value = &it.value();
    if (std::find(kept.begin(), kept.begin() + keptCount, value) != kept.begin() + keptCount) {
      continue;
    }
    std::apply(
        [&](const auto&... field) {
          auto checkField = [&](const auto& f) {
            if (!KeyMatches(it.key(), f.key)) return true;
            const Path here{base, f.key};
            std::remove_cvref_t<decltype(out.*(f.member))> shadowed{};
            result = DecodeValue(*value, shadowed, &here);
            return result.ok();
          };
          (checkField(field) && ...);
        },
        Record<R>::kFields);
    if (!result.ok()) break;
  }
  return result;
}

template <typename M>
log::Value LogOf(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return log::Value(v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return log::Value(static_cast<long long>(v));
  } else if constexpr (std::is_same_v<M, bool>) {
    return log::Value(v);
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return log::Value(GoText(v));
  } else if constexpr (IsVector<M>::value) {
    std::vector<log::Value> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(LogOf(item));
    return log::Value::List(items);
  } else {
    static_assert(IsRecord<M>, "no field table for this type");
    std::vector<log::Field> fields;
    std::apply(
        [&](const auto&... f) {
          (fields.push_back({std::string(f.name), LogOf(v.*(f.member))}), ...);
        },
        Record<M>::kFields);
    return log::Value::Record(fields);
  }
}

// The deepest nesting of arrays and objects a decoded value may have: the bound every answer's
// text is held to before it is parsed, checked again here for trees built some other way,
// since raw JSON slots are copied and rendered recursively.
inline constexpr size_t kMaxDepth = kMaxJSONDepth;

// Fails when `value` nests arrays and objects deeper than kMaxDepth. Walks without recursion.
Result<void> CheckDepth(const nlohmann::json& value);

}  // namespace zavrin::models::detail

namespace zavrin::models {

template <typename T>
Result<T> Decode(const nlohmann::json& value) {
  // Raw JSON slots are copied recursively; refuse nesting that could exhaust the stack.
  if (auto depth = detail::CheckDepth(value); !depth) return std::move(depth).error();
  T out{};
  Result<void> r = detail::DecodeValue(value, out, nullptr);
  if (!r) return std::move(r).error();
  return out;
}

template <typename T>
Result<T> DecodeJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::move(parsed).error();
  return Decode<T>(*parsed);
}

template <typename T>
log::Value LogValue(const T& value) {
  return detail::LogOf(value);
}

}  // namespace zavrin::models
