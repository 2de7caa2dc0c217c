#pragma once
// The shared records and enumerations as the web front end sees their JSON
// forms, described once, and their TypeScript declarations rendered from that
// description. The front end's contracts.ts is the rendered text, checked in.

#include <span>
#include <string>
#include <string_view>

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

// Every shared type, in output order.
std::span<const Declaration> declarations();

// The declaration of that name, or null.
const Declaration* find_declaration(std::string_view name);

// The member's TypeScript type text, e.g. "Array<string | null>".
std::string render_member_type(const MemberType& type);

// All declarations, one a line, separated by an empty line, without a final line feed.
std::string typescript_bindings();

}  // namespace quenvale::core::contract_types
