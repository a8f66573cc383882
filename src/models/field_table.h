// Field tables: each record lists its members as (name, JSON key, member pointer), one row per
// field, so that one generic decoder and one generic log rendering serve every record. No two
// keys of a table may differ only in letter case (the decoder checks it when it is built).
#pragma once

#include <string_view>

namespace zavrin::models {

// One row of a field table: the member's name as logs show it, its JSON key, the member.
template <typename R, typename M>
struct FieldDef {
  std::string_view name;
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr FieldDef<R, M> Field(std::string_view name, std::string_view key, M R::*member) {
  return {name, key, member};
}

// A row that names its member once, inside a Record specialisation that declares `using R =`
// the record: ZAVRIN_FIELD(TransactionID, "id") is the row Field("TransactionID", "id",
// &R::TransactionID), so the name logs show is always the member's own.
#define ZAVRIN_FIELD(member, key) ::zavrin::models::Field(#member, key, &R::member)

// Specialised beside each record: `static constexpr std::string_view kName` (the record's
// name) and `static constexpr auto kFields` (a std::tuple of FieldDef rows in declaration order).
template <typename R>
struct Record;

template <typename T>
concept IsRecord = requires {
  Record<T>::kName;
  Record<T>::kFields;
};

}  // namespace zavrin::models
