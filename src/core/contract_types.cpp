/*
 * Turns declarations into TypeScript type aliases in the order given, appending each to one
 * string, with record members' types rendered separately so that nullability and lists wrap the
 * base text.
 */
#include "core/contract_types.hpp"

namespace quenvale::core::contract_types {

namespace {

using Base = MemberType::Base;
using Kind = Declaration::Kind;

// Parts are written unescaped, so a quoted value must hold no quote or backslash; an empty list
// appends nothing.
void append_joined(std::string& out, Values parts, std::string_view separator, bool quoted) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    if (quoted) out += '"';
    out += parts[i];
    if (quoted) out += '"';
  }
}

void append_declaration(std::string& out, const Declaration& d) {
  out += "type ";
  out += d.name;
  out += " = ";
  switch (d.kind) {
    case Kind::enumeration: append_joined(out, d.values, " | ", true); break;
    case Kind::union_of: append_joined(out, d.values, " | ", false); break;
    case Kind::record:
      out += "{ ";
      for (const auto& m : d.members) {
        out += m.name;
        if (m.optional) out += '?';
        out += ": ";
        out += render_member_type(m.type);
        // The last member gets the comma too: one string member "id" renders as "{ id: string, }".
        out += ", ";
      }
      out += '}';
      break;
  }
  out += ';';
}

}  // namespace

std::string render_member_type(const MemberType& type) {
  std::string out;
  switch (type.base) {
    case Base::string: out = "string"; break;
    case Base::number: out = "number"; break;
    case Base::boolean: out = "boolean"; break;
    case Base::declared:
    case Base::literal: out = type.text; break;
    case Base::enumeration: append_joined(out, type.values, " | ", true); break;
  }
  // The order places each null: string with all three flags set grows to "string | null", then
  // "Array<string | null>", then "Array<string | null> | null".
  if (type.element_nullable) out += " | null";
  if (type.list) out = "Array<" + out + ">";
  if (type.nullable) out += " | null";
  return out;
}

std::string typescript_bindings(std::span<const Declaration> declarations) {
  std::string out;
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    if (i != 0) out += "\n\n";
    append_declaration(out, declarations[i]);
  }
  return out;
}

}  // namespace quenvale::core::contract_types
