// DecodeJSON: an answer's text to records through simdjson's document, with no tree built but
// for the untyped slots. Where simdjson refuses a text, nlohmann/json reads it once more, so
// that its verdict and its message stay the ones an answer gets: the texts it takes that
// simdjson does not (a byte order mark in front, a NUL after the document, integers past
// 64 bits, which it reads as doubles) decode as before, and every refusal keeps its wording.
#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_bounds.h"
#include "models/models.h"

namespace zavrin::models {
namespace detail {
namespace {

namespace dom = simdjson::dom;

// A value of simdjson's document, read the way the decoder reads a tree (see TreeView).
class DocumentView {
 public:
  DocumentView() = default;
  explicit DocumentView(dom::element e) : e_(e) {}

  Type type() const {
    switch (e_.type()) {
      case dom::element_type::NULL_VALUE:
        return Type::kNull;
      case dom::element_type::BOOL:
        return Type::kBool;
      case dom::element_type::STRING:
        return Type::kString;
      case dom::element_type::INT64:
        return Type::kInt;
      case dom::element_type::UINT64:
        return Type::kUint;
      case dom::element_type::DOUBLE:
        return Type::kFloat;
      case dom::element_type::ARRAY:
        return Type::kArray;
      case dom::element_type::OBJECT:
        return Type::kObject;
    }
    return Type::kOther;
  }
  std::string_view text() const { return e_.get_string().value_unsafe(); }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  int64_t i64() const { return e_.get_int64().value_unsafe(); }
  uint64_t u64() const { return e_.get_uint64().value_unsafe(); }
  size_t size() const { return array(e_).size(); }
  template <typename F>
  void forEachElement(F&& f) const {
    for (dom::element item : array(e_)) f(DocumentView(item));
  }
  template <typename F>
  void forEachMember(F&& f) const {
    for (dom::key_value_pair member : object(e_)) f(member.key, DocumentView(member.value));
  }
  nlohmann::json any() const { return tree(e_); }
  std::string numberText() const { return TreeView(tree(e_)).numberText(); }

 private:
  // The array or object `e` is, its type known.
  static dom::array array(dom::element e) {
    dom::array out;
    if (e.get(out) != simdjson::SUCCESS) return {};
    return out;
  }
  static dom::object object(dom::element e) {
    dom::object out;
    if (e.get(out) != simdjson::SUCCESS) return {};
    return out;
  }

  // The value as nlohmann/json's parser would have built it: a non-negative integer as its
  // unsigned kind, and of a repeated key the last value. The depth is that of a text within the
  // bounds, so the recursion stays shallow.
  static nlohmann::json tree(dom::element e) {
    switch (e.type()) {
      case dom::element_type::NULL_VALUE:
        return nullptr;
      case dom::element_type::BOOL:
        return e.get_bool().value_unsafe();
      case dom::element_type::STRING:
        return std::string(e.get_string().value_unsafe());
      case dom::element_type::INT64: {
        const int64_t i = e.get_int64().value_unsafe();
        if (i >= 0) return static_cast<uint64_t>(i);
        return i;
      }
      case dom::element_type::UINT64:
        return e.get_uint64().value_unsafe();
      case dom::element_type::DOUBLE:
        return e.get_double().value_unsafe();
      case dom::element_type::ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        for (dom::element item : array(e)) out.push_back(tree(item));
        return out;
      }
      case dom::element_type::OBJECT: {
        nlohmann::json out = nlohmann::json::object();
        for (dom::key_value_pair member : object(e)) {
          out[std::string(member.key)] = tree(member.value);
        }
        return out;
      }
    }
    return nullptr;
  }

  dom::element e_;
};

}  // namespace
}  // namespace detail

template <typename T>
Result<T> DecodeJSON(std::string_view text) {
  // The bounds come first, before any copy of the text or parser buffer is made.
  if (auto bounded = CheckJSONBounds(text); !bounded) return std::move(bounded).error();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    auto tree = ParseJSON(text);
    if (!tree) return std::move(tree).error();
    return Decode<T>(*tree);
  }
  T out{};
  Result<void> r = detail::DecodeValue(detail::DocumentView(root), out, nullptr);
  if (!r) return std::move(r).error();
  return out;
}

// Every record, and a list of it.
#define ZAVRIN_DECODE_JSON(R)                         \
  template Result<R> DecodeJSON<R>(std::string_view); \
  template Result<std::vector<R>> DecodeJSON<std::vector<R>>(std::string_view)
ZAVRIN_DECODE_JSON(Domain);
ZAVRIN_DECODE_JSON(CertificateRequestResponse);
ZAVRIN_DECODE_JSON(ReviewRequest);
ZAVRIN_DECODE_JSON(ReviewGetDTOs);
ZAVRIN_DECODE_JSON(Domains);
ZAVRIN_DECODE_JSON(ReviewResponse);
ZAVRIN_DECODE_JSON(TransactionDomain);
ZAVRIN_DECODE_JSON(TransactionResponse);
ZAVRIN_DECODE_JSON(Orders);
ZAVRIN_DECODE_JSON(CertificateResponse);
ZAVRIN_DECODE_JSON(OrganizationResponse);
ZAVRIN_DECODE_JSON(Organization);
ZAVRIN_DECODE_JSON(BulkCertificateListEntry);
ZAVRIN_DECODE_JSON(BulkCertificateEntry);
ZAVRIN_DECODE_JSON(SmimeBulkResponse);
#undef ZAVRIN_DECODE_JSON

}  // namespace zavrin::models
