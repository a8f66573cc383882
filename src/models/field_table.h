// Field tables: each record lists its members as (name, JSON key, member pointer), one row per
// field, so that one generic decoder and one generic log rendering serve every record.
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
