#pragma once
// The form of a field table: a record's fields in declared order, each with
// its JSON key, its member and (for stored records) its column, and an
// enumeration's texts in declaration order. A record is given its table by
// specialising RecordInfo (an enumeration: EnumInfo) in this namespace, beside
// the record or in core/record_fields.hpp for the store's records. The JSON
// writer (support/record_json.hpp), the store's readers and row writers and
// the front end's declarations are driven from these tables.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quenvale::support::records {

using Values = std::span<const std::string_view>;

template <class E>
struct EnumInfo;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumInfo<E>::texts;
};

template <Enumeration E>
constexpr std::string_view text_of(E v) {
  return EnumInfo<E>::texts[static_cast<std::size_t>(v)];
}

// What a reader does when the key is absent. A std::optional member may
// always be absent (it stays empty).
// `left_out` keeps the default too, and the front end's declaration marks
// the key as one that may be left out. `not_written`: the writer leaves the
// key out while the member is empty, and the declaration marks it so.
enum class Absent { fails, keeps_default, left_out, not_written };

template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M R::*member;
  std::string_view column;  // empty: no column of the record's table
  Absent absent = Absent::fails;
  Values text_values;          // a text member's values, written out in the declarations
  std::string_view text_name;  // or named there, when they are declared once under this name
  std::string_view literal;    // a member that holds one value only, written and declared as this JSON text
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view column = {},
                            Absent absent = Absent::fails, Values text_values = {}, std::string_view text_name = {}) {
  return {key, member, column, absent, text_values, text_name, {}};
}

// A member that always holds the same value ("available": false).
template <class R, class M>
constexpr Field<R, M> fixed(std::string_view key, M R::*member, std::string_view literal) {
  return {key, member, {}, Absent::fails, {}, {}, literal};
}

template <class R>
struct RecordInfo;

template <class R>
concept Record = requires {
  RecordInfo<R>::fields;
};

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(RecordInfo<R>::fields)>>;

// Calls `visit(field)` for each field of R in declared order.
template <Record R, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... f) { (visit(f), ...); }, RecordInfo<R>::fields);
}

template <class T>
struct IsOptionalRecord : std::false_type {};
template <Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {
  using Element = R;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace quenvale::support::records
