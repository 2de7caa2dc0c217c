#pragma once
// The shared records and enumerations as the web front end sees their JSON
// forms, taken from their field tables, and their TypeScript declarations
// rendered from that. The front end's contracts.ts is the rendered text,
// checked in; the list itself is bin/quenvale-contracts/declarations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/record_fields.hpp"

namespace quenvale::core::contract_types {

// The type of one JSON member: a base type, optionally a list of it, and
// "may be null" either for the list elements or for the member as a whole.
struct MemberType {
  enum class Base {
    string,
    number,
    boolean,
    declared,     // `text` names a declaration of its own
    enumeration,  // `values` written out in place (enumerations without a declaration)
    literal,      // `text` written as is ("true", "false")
  };
  Base base = Base::string;
  std::string_view text;
  std::span<const std::string_view> values;
  bool element_nullable = false;
  bool list = false;
  bool nullable = false;
};

struct Member {
  std::string_view name;  // the JSON key
  MemberType type;
  bool optional = false;  // the key may be left out
};

struct Declaration {
  enum class Kind { enumeration, record, union_of };
  std::string_view name;
  Kind kind = Kind::record;
  std::span<const std::string_view> values;  // enumeration values, or the union's declarations
  std::span<const Member> members;           // record members in field order
};

// The member's TypeScript type text, e.g. "Array<string | null>".
std::string render_member_type(const MemberType& type);

// The declarations, one a line, separated by an empty line, without a final line feed.
std::string typescript_bindings(std::span<const Declaration> declarations);

// ---- declarations from field tables ----

using Values = std::span<const std::string_view>;

constexpr MemberType base_type(MemberType::Base base, std::string_view text = {}, Values values = {}) {
  MemberType t;
  t.base = base;
  t.text = text;
  t.values = values;
  return t;
}
constexpr MemberType named(std::string_view declaration) { return base_type(MemberType::Base::declared, declaration); }
constexpr MemberType nullable(MemberType t) {
  t.nullable = true;
  return t;
}
constexpr MemberType list_of(MemberType element) {
  element.element_nullable = element.nullable;
  element.nullable = false;
  element.list = true;
  return element;
}

template <class M>
constexpr MemberType type_of(Values text_values = {}, std::string_view text_name = {}) {
  namespace records = support::records;
  using Base = MemberType::Base;
  if constexpr (std::is_same_v<M, std::string>) {
    if (!text_name.empty()) return named(text_name);
    return text_values.empty() ? base_type(Base::string) : base_type(Base::enumeration, {}, text_values);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return nullable(base_type(Base::string));
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint32_t> ||
                       std::is_same_v<M, std::uint64_t>) {
    return base_type(Base::number);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    return nullable(base_type(Base::number));
  } else if constexpr (std::is_same_v<M, bool>) {
    return base_type(Base::boolean);
  } else if constexpr (records::Enumeration<M>) {
    if constexpr (requires { records::EnumInfo<M>::inline_in_declarations; }) {
      return base_type(Base::enumeration, {}, records::EnumInfo<M>::texts);
    } else {
      return named(records::EnumInfo<M>::name);
    }
  } else if constexpr (records::IsOptionalRecord<M>::value) {
    return nullable(named(records::RecordInfo<typename records::IsOptionalRecord<M>::Element>::name));
  } else if constexpr (records::IsVector<M>::value) {
    return list_of(type_of<typename records::IsVector<M>::Element>());
  } else {
    static_assert(records::Record<M>, "a member type the page has no declaration for");
    return named(records::RecordInfo<M>::name);
  }
}

// A record's members from its field table, in field order.
template <class R>
constexpr auto members_of() {
  namespace records = support::records;
  std::array<Member, records::kFieldCount<R>> out{};
  std::size_t i = 0;
  records::for_each_field<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    const MemberType type =
        f.literal.empty() ? type_of<M>(f.text_values, f.text_name) : base_type(MemberType::Base::literal, f.literal);
    const bool optional = f.absent == records::Absent::left_out || f.absent == records::Absent::not_written;
    out[i++] = Member{f.key, type, optional};
  });
  return out;
}

}  // namespace quenvale::core::contract_types
