// The generic decoder and log rendering behind models.h, driven by the field tables.
// Included only by models.h.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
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

// The JSON value kinds a decoder tells apart. Integers come in two: a negative one (kInt) and
// one of 0 up to 2^64-1 (kUint, which a parser may also report as kInt while it fits int64).
enum class Type { kNull, kBool, kString, kInt, kUint, kFloat, kArray, kObject, kOther };

// The kind as decode errors name it: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(Type type);
// "json: cannot unmarshal <what> into struct field <path> of type <type>" (or "into value of
// type <type>" for the top-level value).
Error TypeError(std::string_view what, const Path* path, const std::string& type);

// Whether the object key `have` names the field key `want` (equal without regard to case).
bool KeyMatches(std::string_view have, std::string_view want);

// The log text of an untyped JSON value: null as <nil>, true and false, a number as the log's
// number form of the double it reads as (42, 1e+06), text as it stands, an array as its items
// in square brackets separated by spaces, an object as "map[" and its key:value pairs, keys in
// byte order, separated by spaces, and "]": {"b":[1,"x"],"a":null} is map[a:<nil> b:[1 x]].
std::string UntypedText(const nlohmann::json& value);

// The decoder below reads values through a view: a small copyable handle with
//   Type type(); std::string_view text(); bool boolean(); int64_t i64(); uint64_t u64();
//   size_t size() (of an array); forEachElement(f(View)); forEachMember(f(key, View)), keys
//   as the text has them, repeats included; nlohmann::json any() (the value as a tree); and
//   std::string numberText() ("number 1.5", as decode errors show a number).
// TreeView reads an nlohmann::json tree; the text decoder (DecodeJSON) reads the parser's own
// document through another view, so that no tree is built but for untyped slots.
class TreeView {
 public:
  TreeView() = default;
  explicit TreeView(const nlohmann::json& value) : v_(&value) {}
  Type type() const;
  std::string_view text() const { return v_->get_ref<const std::string&>(); }
  bool boolean() const { return v_->get<bool>(); }
  int64_t i64() const { return v_->get<int64_t>(); }
  uint64_t u64() const { return v_->get<uint64_t>(); }
  size_t size() const { return v_->size(); }
  template <typename F>
  void forEachElement(F&& f) const {
    for (const nlohmann::json& element : *v_) f(TreeView(element));
  }
  template <typename F>
  void forEachMember(F&& f) const {
    for (auto it = v_->begin(); it != v_->end(); ++it) f(std::string_view(it.key()), TreeView(*it));
  }
  nlohmann::json any() const { return *v_; }
  std::string numberText() const;

 private:
  const nlohmann::json* v_ = nullptr;
};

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

// The JSON keys of a record's fields, in table order.
template <typename R>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    Record<R>::kFields);

// The field of R whose key is `key`, by an open-addressing table built at compile time: a hash
// of the key's length and three of its bytes picks the first slot to look in.
template <typename R>
class KeyIndex {
 public:
  constexpr KeyIndex() {
    const auto& keys = kKeys<R>;
    static_assert(kKeys<R>.size() < 255, "a field table of more than 254 fields");
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t h = hash(keys[i]) & kMask;
      while (slots_[h] != 0) h = (h + 1) & kMask;
      slots_[h] = static_cast<uint8_t>(i + 1);
    }
  }
  // The index of the field, or -1 when no key of the table is `key`.
  constexpr int find(std::string_view key) const {
    for (size_t h = hash(key) & kMask; slots_[h] != 0; h = (h + 1) & kMask) {
      const size_t i = slots_[h] - 1;
      if (kKeys<R>[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static constexpr size_t kSlots = std::bit_ceil(2 * kKeys<R>.size() + 1);
  static constexpr size_t kMask = kSlots - 1;
  static constexpr size_t hash(std::string_view key) {
    if (key.empty()) return 0;
    auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(key[i])); };
    return key.size() * 31 + byte(0) * 7 + byte(key.size() / 2) * 3 + byte(key.size() - 1);
  }
  std::array<uint8_t, kSlots> slots_{};
};
template <typename R>
inline constexpr KeyIndex<R> kKeyIndex{};

// Whether no two keys of R's table are equal without regard to ASCII letter case, so that a key
// of the answer names at most one field. Our keys are ASCII.
template <typename R>
constexpr bool KeysDifferInFold() {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  const auto& keys = kKeys<R>;
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i].size() != keys[j].size()) continue;
      size_t k = 0;
      while (k < keys[i].size() && lower(keys[i][k]) == lower(keys[j][k])) ++k;
      if (k == keys[i].size()) return false;
    }
  }
  return true;
}

template <typename V>
Result<void> DecodeValue(V v, std::string& out, const Path* path) {
  const Type type = v.type();
  if (type == Type::kNull) return {};
  if (type != Type::kString) return TypeError(KindName(type), path, "string");
  const std::string_view text = v.text();
  out.assign(text.data(), text.size());
  return {};
}

template <typename V>
Result<void> DecodeValue(V v, int64_t& out, const Path* path) {
  switch (v.type()) {
    case Type::kNull:
      return {};
    case Type::kInt:
      out = v.i64();
      return {};
    case Type::kUint:
      if (v.u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return TypeError(v.numberText(), path, "int64");
      }
      out = static_cast<int64_t>(v.u64());
      return {};
    case Type::kFloat:
      // Any number written with a fraction or an exponent (2.0 and 1e3 too) is not an integer.
      return TypeError(v.numberText(), path, "int64");
    default:
      return TypeError(KindName(v.type()), path, "int64");
  }
}

template <typename V>
Result<void> DecodeValue(V v, bool& out, const Path* path) {
  const Type type = v.type();
  if (type == Type::kNull) return {};
  if (type != Type::kBool) return TypeError(KindName(type), path, "bool");
  out = v.boolean();
  return {};
}

template <typename V>
Result<void> DecodeValue(V v, nlohmann::json& out, const Path*) {
  out = v.any();
  return {};
}

template <typename M, typename V>
Result<void> DecodeValue(V v, std::vector<M>& out, const Path* path);
template <IsRecord R, typename V>
Result<void> DecodeValue(V v, R& out, const Path* path);

// The most elements one list decodes into, by their size: 16 MiB of records, which is some
// 19,000 of the largest (ReviewResponse, 880 bytes) and 20,000 organisations (Organization, 832
// bytes), against a few thousand domains and some hundred transactions in real answers. Each
// element is a value of the answer's tree too, but one empty object in the text ("{},", three
// bytes) becomes a whole record here, so the count of values alone would let a few MB of text
// fill a gigabyte.
inline constexpr size_t kMaxListBytes = size_t{16} << 20;

template <typename M, typename V>
Result<void> DecodeValue(V v, std::vector<M>& out, const Path* path) {
  const Type type = v.type();
  if (type == Type::kNull) return {};
  if (type != Type::kArray) return TypeError(KindName(type), path, TypeName<std::vector<M>>());
  constexpr size_t kMaxElements = kMaxListBytes / sizeof(M);
  const size_t size = v.size();
  if (size > kMaxElements) {
    return TypeError("array of " + std::to_string(size) + " elements (at most " +
                         std::to_string(kMaxElements) + ")",
                     path, TypeName<std::vector<M>>());
  }
  out.clear();
  out.reserve(size);
  Result<void> result;
  v.forEachElement([&](V element) {
    if (!result.ok()) return;
    result = DecodeValue(element, out.emplace_back(), path);
  });
  return result;
}

// A key of an object that names a field only without regard to letter case.
template <typename V>
struct FoldedKey {
  std::string_view key;
  V value;
  size_t field;       // its index in the field table
  bool kept = false;  // the one whose value the field took
};

// Decodes `value` as R's field number `index` would be, into a scratch member of its type: a
// case variant of the field's key that is checked but not kept.
template <IsRecord R, typename V>
Result<void> CheckVariant(size_t index, V value, const Path* base) {
  Result<void> result;
  size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (i++ != index) return;
          const Path here{base, f.key};
          std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))> scratch{};
          result = DecodeValue(value, scratch, &here);
        };
        (one(field), ...);
      },
      Record<R>::kFields);
  return result;
}

template <IsRecord R, typename V>
Result<void> DecodeValue(V v, R& out, const Path* path) {
  static_assert(KeysDifferInFold<R>(), "two keys of a field table differ only in letter case");
  const Type type = v.type();
  if (type == Type::kNull) return {};
  if (type != Type::kObject) return TypeError(KindName(type), path, TypeName<R>());
  // Fields of a top-level record are named after the record; nested ones after the full path.
  const Path root{nullptr, Record<R>::kName};
  const Path* base = path != nullptr ? path : &root;
  constexpr const auto& keys = kKeys<R>;
  constexpr size_t kCount = keys.size();

  // One pass over the members. A key equal to a field's key gives that field its value, the
  // last such key where one is repeated. A key that names a field only without regard to case
  // is kept aside; any other key is dropped.
  std::array<V, kCount> exact{};
  std::array<bool, kCount> found{};
  std::vector<FoldedKey<V>> folded;
  size_t next = 0;  // answers often list their keys in table order: that one is tried first
  v.forEachMember([&](std::string_view key, V value) {
    const int i = keys[next] == key ? static_cast<int>(next) : kKeyIndex<R>.find(key);
    if (i >= 0) {
      exact[i] = value;
      found[i] = true;
      next = static_cast<size_t>(i) + 1 < kCount ? static_cast<size_t>(i) + 1 : 0;
      return;
    }
    for (size_t f = 0; f < kCount; ++f) {
      if (KeyMatches(key, keys[f])) {
        folded.push_back({key, value, f});
        return;
      }
    }
  });
  // The case variants in byte order of their keys, each key once with its last value.
  if (!folded.empty()) {
    std::stable_sort(folded.begin(), folded.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    size_t kept = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
      if (i + 1 < folded.size() && folded[i + 1].key == folded[i].key) continue;
      folded[kept++] = folded[i];
    }
    folded.resize(kept);
  }

  // Each field in table order: its exact key, else the first of its case variants in byte
  // order. The first field that does not decode fails the record.
  Result<void> result;
  auto decodeField = [&]<size_t I>(std::integral_constant<size_t, I>) {
    V value;
    if (found[I]) {
      value = exact[I];
    } else {
      auto variant =
          std::find_if(folded.begin(), folded.end(), [](const auto& k) { return k.field == I; });
      if (variant == folded.end()) return true;
      variant->kept = true;
      value = variant->value;
    }
    const auto& f = std::get<I>(Record<R>::kFields);
    const Path here{base, f.key};
    Result<void> r = DecodeValue(value, out.*(f.member), &here);
    if (r.ok()) return true;
    result = std::move(r);
    return false;
  };
  auto decodeFields = [&]<size_t... I>(std::index_sequence<I...>) {
    (decodeField(std::integral_constant<size_t, I>{}) && ...);
  };
  decodeFields(std::make_index_sequence<kCount>{});
  if (!result.ok()) return result;
  // Every other case variant, in byte order of its key, must fit its field's type too.
  for (const auto& variant : folded) {
    if (variant.kept) continue;
    Result<void> r = CheckVariant<R>(variant.field, variant.value, base);
    if (!r) return r;
  }
  return {};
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
    return log::Value(UntypedText(v));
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
  Result<void> r = detail::DecodeValue(detail::TreeView(value), out, nullptr);
  if (!r) return std::move(r).error();
  return out;
}

template <typename T>
log::Value LogValue(const T& value) {
  return detail::LogOf(value);
}

}  // namespace zavrin::models
