/*
 * Turns scanned handler signatures into the text of a TypeScript module. For each command,
 * argument_object and answer_type parse type texts with TypeParser into a TypeNode tree, and
 * translate turns that tree into a page type, with find_declaration deciding which record and enum
 * names the page knows. Type texts must be spaced token by token ("std :: string"), because names
 * are compared in that spelling. The first error ends the run, so a partial table is never
 * returned. Rows and names keep the order of the given commands.
 */
#include "command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "declarations/declarations.hpp"

namespace quenvale::contracts {

namespace {

using support::make_error;
using support::Result;

// Parameters the dispatcher fills from the host, by their token text.
constexpr std::array<std::string_view, 8> kHostValues{
    "const AppState &",        "AppHandle",       "CallingWindow",         "host :: Host &", "DesktopServices &",
    "const DesktopServices &", "UpdateService &", "const UpdateService &",
};

// Records whose page name differs from their C++ name.
struct Renamed {
  // Compared with the last segment of a type's name only, so the namespace plays no part.
  std::string_view cpp;
  std::string_view page;
};
// translate returns these page names without looking them up, so each must be kept equal to the
// name the record has in declarations.cpp.
constexpr std::array<Renamed, 5> kRenamed{{
    {"CaptureAssetDraftInput", "CaptureAssetDraft"},
    {"SearchPage", "SearchItemsAnswer"},
    {"ItemPage", "ItemPageAnswer"},
    {"ViewCounts", "ViewCountsAnswer"},
    {"InsightsSummary", "InsightsSummaryAnswer"},
}};

// Spelled as TypeNode::name() joins segments, with spaces around "::". A type of two words such as
// "unsigned int" could not match here, since TypeParser already refuses it.
constexpr std::array<std::string_view, 6> kNumbers{"int",     "std :: int64_t", "std :: uint64_t",
                                                   "int64_t", "uint64_t",       "double"};

// A parsed type: a qualified name and its template arguments.
struct TypeNode {
  // Holds at least one segment once parsed, which is what makes the calls to segments.back() below
  // valid.
  std::vector<std::string> segments;
  std::vector<TypeNode> arguments;

  // Leaves out the template arguments and any leading "::", so ":: core :: Space" and "core ::
  // Space" both give "core :: Space".
  [[nodiscard]] std::string name() const {
    std::string out;
    for (const auto& s : segments) out += (out.empty() ? "" : " :: ") + s;
    return out;
  }
};

// A recursive descent parser for one text. The tokens are views into that text, which must outlive
// the parser, and next_ is never reset, so parse() is good for one call.
class TypeParser {
 public:
  explicit TypeParser(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      // find gives npos for the last token, and min brings that back to the end of the text.
      const std::size_t end = std::min(text.find(' ', at), text.size());
      if (end > at) tokens_.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
  }

  // The whole text as one type, or nothing when it is some other form.
  std::optional<TypeNode> parse() {
    auto node = type();
    // Leftover tokens mean a form outside the grammar: "const Space &" stops after "const", and
    // "std :: string &" leaves the "&".
    if (!node || next_ != tokens_.size()) return std::nullopt;
    return node;
  }

 private:
  [[nodiscard]] bool at(std::string_view token) const { return next_ < tokens_.size() && tokens_[next_] == token; }

  [[nodiscard]] bool at_identifier() const {
    if (next_ >= tokens_.size()) return false;
    const std::string_view t = tokens_[next_];
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  }

  std::optional<TypeNode> type() {
    TypeNode node;
    if (at("::")) ++next_;
    while (true) {
      if (!at_identifier()) return std::nullopt;
      node.segments.emplace_back(tokens_[next_++]);
      if (!at("::")) break;
      ++next_;
    }
    if (!at("<")) return node;
    ++next_;
    // Reads at least one argument, so "X < >" is refused. Each level consumes one ">", so nested
    // lists need their closing marks as separate tokens, "> >".
    while (true) {
      auto argument = type();
      if (!argument) return std::nullopt;
      node.arguments.push_back(std::move(*argument));
      if (at(">")) break;
      if (!at(",")) return std::nullopt;
      ++next_;
    }
    ++next_;
    return node;
  }

  std::vector<std::string_view> tokens_;
  std::size_t next_ = 0;
};

// Wants exactly one argument: a vector with an explicit allocator is not matched and ends as an
// error in translate.
bool is_std(const TypeNode& node, std::string_view name) {
  return node.arguments.size() == 1 && (node.name() == std::string("std :: ") + std::string(name));
}

// Works from the outside in: "std :: optional < std :: vector < core :: Space > >" becomes
// "Array<Space>" and then "Array<Space> | null". `answer` is handed down unchanged and only
// decides whether void is accepted, as null.
Result<std::string> translate(const TypeNode& node, bool answer) {
  const std::string name = node.name();
  if (is_std(node, "optional")) {
    auto inner = translate(node.arguments.front(), answer);
    if (!inner.ok()) return inner;
    return inner.value() + " | null";
  }
  if (is_std(node, "vector")) {
    auto inner = translate(node.arguments.front(), answer);
    if (!inner.ok()) return inner;
    return "Array<" + inner.value() + ">";
  }
  // Optional and vector are handled above, so any other template stops here and the checks below
  // can go by the name alone.
  if (!node.arguments.empty()) return make_error(fmt::format("no page type for `{}`", name));
  if (name == "std :: string") return std::string("string");
  if (name == "bool") return std::string("boolean");
  if (name == "void" && answer) return std::string("null");
  if (std::find(kNumbers.begin(), kNumbers.end(), name) != kNumbers.end()) return std::string("number");
  // Records are known by their unqualified name, so two types that differ only in namespace give
  // the same page type.
  const std::string& last = node.segments.back();
  for (const auto& renamed : kRenamed) {
    if (last != renamed.cpp) continue;
    return std::string(renamed.page);
  }
  if (find_declaration(last) != nullptr) return last;
  return make_error(fmt::format("no page type for `{}`", name));
}

// The dispatcher reads an argument under the camelCase of its parameter name.
std::string argument_key(std::string_view parameter) {
  // "space_id" gives "spaceId". Underscores are dropped wherever they stand, so "_id" gives "Id"
  // and "a__b" gives "aB".
  std::string out;
  bool upper = false;
  for (const char c : parameter) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

bool is_host_value(std::string_view type_text) {
  return std::find(kHostValues.begin(), kHostValues.end(), type_text) != kHostValues.end();
}

Result<std::string> answer_type(const CommandSignature& command) {
  auto node = TypeParser(command.return_type).parse();
  // Answer is matched by its last segment, in whatever namespace. The parse result is tested first
  // because the other two conditions dereference it.
  if (!node || node->segments.back() != "Answer" || node->arguments.size() != 1) {
    return make_error(fmt::format("{} declares no answer type: its return type is `{}`, not Answer<T>", command.command,
                                  command.return_type));
  }
  auto page = translate(node->arguments.front(), true);
  if (!page.ok()) return std::move(page).error().context(fmt::format("{} answer", command.command));
  return page;
}

Result<std::string> argument_object(const CommandSignature& command) {
  std::vector<std::string> members;
  for (const auto& arg : command.args) {
    // Must come before the parse: texts such as "const AppState &" are not types TypeParser
    // accepts and would fail the whole command.
    if (is_host_value(arg.type)) continue;
    auto node = TypeParser(arg.type).parse();
    if (!node)
      return make_error(fmt::format("{} argument {}: no page type for `{}`", command.command, arg.name, arg.type));
    // An optional argument may be left out or sent as null.
    const bool optional = is_std(*node, "optional");
    // The optional is unwrapped here so that its key can carry the "?" as well: a `space_id` of
    // type "std :: optional < std :: string >" becomes "spaceId?: string | null".
    auto page = translate(optional ? node->arguments.front() : *node, false);
    if (!page.ok()) return std::move(page).error().context(fmt::format("{} argument {}", command.command, arg.name));
    members.push_back(fmt::format("{}{}: {}", argument_key(arg.name), optional ? "?" : "",
                                  optional ? page.value() + " | null" : page.value()));
  }
  // In TypeScript the type {} would accept nearly any value, whereas this one allows no keys.
  if (members.empty()) return std::string("Record<string, never>");
  return fmt::format("{{ {} }}", fmt::join(members, "; "));
}

}  // namespace

Result<std::string> render_command_table(std::span<const CommandSignature> commands) {
  std::set<std::string> seen;
  std::string rows;
  std::string names;
  for (const auto& command : commands) {
    // A repeated name would give the interface two members with the same key, so it is refused
    // before its types are looked at.
    if (!seen.insert(command.command).second) return make_error(command.command + " is declared twice");
    auto args = argument_object(command);
    if (!args.ok()) return std::move(args).error();
    auto answer = answer_type(command);
    if (!answer.ok()) return std::move(answer).error();
    // A row pairs the two types as a tuple, for example "  list_items: [{ spaceId: string },
    // Array<Space>];".
    rows += fmt::format("  {}: [{}, {}];\n", command.command, args.value(), answer.value());
    names += fmt::format("  \"{}\",\n", command.command);
  }
  std::string out =
      "// Written by `quenvale-contracts export-command-table` from the command handlers' signatures\n"
      "// (scripts/contracts.sh); a test fails while it differs from the tool's output.\n";
  out += "\n// Argument object and answer of every native command, keyed by command name.\n";
  out += "export interface CommandSignatures {\n" + rows + "}\n\n";
  out += "export const commandNames = [\n" + names + "] as const;";
  return out;
}

}  // namespace quenvale::contracts
