/*
 * Turns C++ source into a list of command signatures by looking at tokens alone, with no types
 * resolved. The source is tokenized first, with each bracketed group as one token, and a scanner
 * then splits a scope into declarations at semicolons and braced blocks. Each braced block is
 * classified by the tokens before it: function heads are read, named namespaces at file scope are
 * entered, and other blocks are passed over. Only functions with the command attribute are
 * recorded, and only they can be refused for their parameters.
 */
#include "signature_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "cpp_tokens.hpp"

namespace quenvale::contracts {

namespace {

using support::Error;
using support::make_error;
using support::Result;
using support::Status;
using Tokens = std::vector<Token>;

// Declaration specifiers that are not part of a function's return type.
constexpr std::array<std::string_view, 10> kSpecifiers{
    "static", "inline", "constexpr", "consteval", "constinit", "extern", "virtual", "explicit", "friend", "export",
};

// Words that may stand before a parenthesised group without naming a function.
constexpr std::array<std::string_view, 9> kNotNames{
    "decltype", "noexcept", "alignas", "sizeof", "alignof", "__attribute__", "requires", "throw", "operator",
};

// Words that end a type but never name a parameter.
constexpr std::array<std::string_view, 20> kTypeWords{
    "int",  "char",  "bool",     "void",    "long",    "short",    "unsigned", "signed",   "float",  "double",
    "auto", "const", "volatile", "wchar_t", "char8_t", "char16_t", "char32_t", "typename", "struct", "class",
};

// Only identifier tokens can match, so a literal with the same spelling does not count.
template <std::size_t N>
bool one_of(const Token& t, const std::array<std::string_view, N>& words) {
  return t.is_identifier() && std::find(words.begin(), words.end(), t.text) != words.end();
}

Error error_at(const Token& t, std::string_view what) {
  return make_error(fmt::format("{}:{}: {}", t.line, t.column, what));
}

// `[[ ... ]]`: a square group holding exactly one square group.
bool is_attribute(const Token& t) { return t.is_group('[') && t.children.size() == 1 && t.children[0].is_group('['); }

// The attribute paths of one `[[ ... ]]`, segments joined by "::"; a leading
// "::" and the arguments are not part of a path.
std::vector<std::string> attribute_paths(const Token& attribute) {
  // For `[[nodiscard, quenvale::command("x")]]` the result is `nodiscard` and `quenvale::command`.
  // The outer square group holds one inner group, and the entries are that group's children.
  std::vector<std::string> paths;
  const Tokens& inner = attribute.children[0].children;
  std::size_t i = 0;
  // Each round reads one comma-separated entry: an optional leading `::`, the path, then optional
  // arguments and an optional pack expansion.
  while (i < inner.size()) {
    std::string path;
    bool well_formed = true;
    std::size_t j = i;
    if (j < inner.size() && inner[j].is("::")) ++j;
    while (j < inner.size()) {
      if (!inner[j].is_identifier()) {
        well_formed = false;
        break;
      }
      path += inner[j].text;
      ++j;
      if (j < inner.size() && inner[j].is("::")) {
        path += "::";
        ++j;
        continue;
      }
      break;
    }
    if (j < inner.size() && inner[j].is_group('(')) ++j;
    if (j < inner.size() && inner[j].is("...")) ++j;
    // Anything left before the comma means the entry was not a plain path, so the whole entry is
    // dropped instead of matching by its first part.
    if (j < inner.size() && !inner[j].is(",")) well_formed = false;
    while (j < inner.size() && !inner[j].is(",")) ++j;
    if (well_formed && !path.empty()) paths.push_back(std::move(path));
    // Steps over the comma; after the last entry this passes the end and stops the loop.
    i = j + 1;
  }
  return paths;
}

bool has_command_attribute(const std::vector<const Token*>& attributes) {
  for (const Token* a : attributes) {
    for (const auto& path : attribute_paths(*a)) {
      if (path == kCommandAttribute) return true;
    }
  }
  return false;
}

// Index just past a `template < ... >` head starting at `i` (angle brackets
// counted; groups are single tokens already).
std::size_t skip_template_head(const Tokens& d, std::size_t i) {
  // Without a `<` there is no parameter list to skip, so only the word itself is passed.
  if (i + 1 >= d.size() || !d[i + 1].is("<")) return i + 1;
  int depth = 0;
  // For `< A < B > >` the depth runs 1, 2, 1, 0, and the index after the last `>` is returned. The
  // depth drops only on a `>`, because the second test is not evaluated for other tokens.
  for (std::size_t j = i + 1; j < d.size(); ++j) {
    if (d[j].is("<")) ++depth;
    if (d[j].is(">") && --depth == 0) return j + 1;
  }
  // An unclosed head consumes everything, which ends the callers' loops as well.
  return d.size();
}

// One parameter: its bound name and type, or a refusal.
Result<CommandParameter> read_parameter(const std::string& function, const Tokens& d, std::size_t begin,
                                        std::size_t end) {
  // A default argument is not part of the type.
  int angle = 0;
  // `int limit = 5` is cut to `int limit`. An `=` inside angle brackets is left alone, since it
  // belongs to a template argument.
  for (std::size_t i = begin; i < end; ++i) {
    if (d[i].is("<")) ++angle;
    if (d[i].is(">")) --angle;
    if (d[i].is("=") && angle <= 0) {
      end = i;
      break;
    }
  }
  Tokens p;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_attribute(d[i])) p.push_back(d[i]);
  }
  const auto refuse_pattern = [&] { return make_error(function + " has unsupported command parameter pattern"); };
  // A leading `this` marks an explicit object parameter, which would make the function a member.
  if (!p.empty() && p.front().is_word("this")) {
    return make_error(function + " uses self parameter, which is not supported for Quenvale command export");
  }
  // A type and a name need at least two tokens, so an unnamed `int` is refused here.
  if (p.size() < 2) return refuse_pattern();
  const Token& name = p.back();
  const Token& before = p[p.size() - 2];
  // The last token must be the name. `unsigned long` fails because `long` is a type word,
  // `ns::Type` because `::` stands before the last token, and `int values[3]` because it ends in a
  // group.
  if (!name.is_identifier() || one_of(name, kTypeWords) || name.text == "_" || before.is("::") ||
      std::any_of(p.begin(), p.end(), [](const Token& t) { return t.is("..."); })) {
    return refuse_pattern();
  }
  // In `const Widget` the last token looks like a name but is the type, so a parameter with
  // nothing but qualifiers before it counts as unnamed.
  const bool only_qualifiers =
      std::all_of(p.begin(), p.end() - 1, [](const Token& t) { return t.is_word("const") || t.is_word("volatile"); });
  if (only_qualifiers) return refuse_pattern();
  // `name` refers to the last element of `p`, so its text must be copied before that element is
  // removed.
  std::string bound = name.text;
  p.pop_back();
  return CommandParameter{std::move(bound), token_text(p)};
}

Result<std::vector<CommandParameter>> read_parameters(const std::string& function, const Token& list) {
  std::vector<CommandParameter> out;
  const Tokens& d = list.children;
  // `()` and `(void)` both mean no parameters.
  if (d.empty() || (d.size() == 1 && d[0].is_word("void"))) return out;
  std::size_t begin = 0;
  int angle = 0;
  // The loop runs one step past the last token so that the final parameter, which has no comma
  // after it, is read too.
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i < d.size()) {
      if (d[i].is("<")) ++angle;
      if (d[i].is(">")) --angle;
      // A comma inside angle brackets does not split: `std::map<int, int> m, int n` gives two
      // parameters. Commas in round, square or curly groups are not seen here, as each group is a
      // single token.
      if (!d[i].is(",") || angle > 0) continue;
    }
    QV_TRY(auto parameter, read_parameter(function, d, begin, i));
    out.push_back(std::move(parameter));
    begin = i + 1;
    // A default such as `a > b` leaves the count at -1. Carried over, it would make the comma in a
    // following `std::map<int, int>` split that type in two.
    angle = 0;
  }
  return out;
}

// Walks one file's tokens and gathers its commands in source order. An error from a nested scope
// or a function ends the walk, and nothing gathered so far is returned.
class Scanner {
 public:
  Result<std::vector<CommandSignature>> run(const Tokens& file) {
    QV_CHECK(scan_sequence(file, 0));
    return std::move(found_);
  }

 private:
  // Reads the declarations of one scope; `level` 0 is the file, 1 a namespace
  // block at file scope. Deeper scopes are not visited.
  Status scan_sequence(const Tokens& tokens, int level) {
    // `begin` is the first token of the declaration being read, and it moves on only when that
    // declaration has ended.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (t.is(";")) {
        begin = i + 1;
        continue;
      }
      if (!t.is_group('{')) continue;
      switch (classify(tokens, begin, i)) {
        case Body::function:
          QV_CHECK(read_function(tokens, begin, i));
          begin = i + 1;
          break;
        case Body::named_namespace:
          // The level test keeps the walk one namespace deep: `namespace a::b {` is a single block
          // and is entered, while a second block nested inside it is not.
          if (level == 0) QV_CHECK(scan_sequence(t.children, level + 1));
          begin = i + 1;
          break;
        case Body::anonymous_namespace:
        case Body::linkage_block: begin = i + 1; break;
        case Body::other: break;  // a class body or an initialiser: the declaration ends at its `;`
      }
    }
    // Tokens left after the last `;` or finished block belong to a declaration that never ended;
    // the error points at its first token.
    if (begin < tokens.size()) return error_at(tokens[begin], "expected `;` or `}` after declaration");
    return {};
  }

  // Anonymous namespaces hold internal helpers only; they are not visited.
  enum class Body { function, named_namespace, anonymous_namespace, linkage_block, other };

  // What the braced group at `brace` opens, given the declaration's tokens before it.
  static Body classify(const Tokens& d, std::size_t begin, std::size_t brace) {
    std::size_t i = begin;
    while (i < brace && (is_attribute(d[i]) || d[i].is_word("inline"))) ++i;
    // The braces alone do not tell a namespace's kind; an identifier between the word and the
    // brace makes it named.
    if (i < brace && d[i].is_word("namespace")) {
      const bool named =
          std::any_of(d.begin() + static_cast<std::ptrdiff_t>(i + 1), d.begin() + static_cast<std::ptrdiff_t>(brace),
                      [](const Token& t) { return t.is_identifier(); });
      return named ? Body::named_namespace : Body::anonymous_namespace;
    }
    // Only the exact form `extern "C" {` is a linkage block. With more tokens before the brace, as
    // in `extern "C" void f() {`, the function test below decides.
    if (i < brace && d[i].is_word("extern") && i + 1 < brace && d[i + 1].kind == Token::Kind::literal &&
        i + 2 == brace) {
      return Body::linkage_block;
    }
    return parameter_list(d, begin, brace) ? Body::function : Body::other;
  }

  // The index of the function's parameter list, when the tokens are a function head.
  static std::optional<std::size_t> parameter_list(const Tokens& d, std::size_t begin, std::size_t end) {
    // The first round group after a usable name wins, so in `decltype(x) f(int a)` the group after
    // `decltype` is skipped and the one after `f` is taken.
    std::size_t i = begin;
    while (i < end) {
      if (d[i].is_word("template")) {
        i = skip_template_head(d, i);
        continue;
      }
      if (d[i].is("=")) return std::nullopt;  // a variable with an initialiser (a lambda, say)
      if (d[i].is_group('(') && i > begin && d[i - 1].is_identifier() && !one_of(d[i - 1], kNotNames) &&
          !one_of(d[i - 1], kTypeWords)) {
        return i;
      }
      ++i;
    }
    return std::nullopt;
  }

  Status read_function(const Tokens& d, std::size_t begin, std::size_t brace) {
    // Reading the optional directly relies on the caller having classified this block as a
    // function, which means a list was found. The token before the list is then an identifier at
    // or after `begin`.
    const std::size_t params = *parameter_list(d, begin, brace);
    const std::size_t name_at = params - 1;
    std::vector<const Token*> attributes;
    Tokens leading;
    for (std::size_t i = begin; i < name_at; ++i) {
      if (d[i].is_word("template")) {
        // One is taken off because the loop's own increment follows.
        i = skip_template_head(d, i) - 1;
        continue;
      }
      if (is_attribute(d[i])) {
        attributes.push_back(&d[i]);
      } else if (!one_of(d[i], kSpecifiers)) {
        leading.push_back(d[i]);
      }
    }
    // Attributes after the parameter list count as well as those before the name.
    for (std::size_t i = params + 1; i < brace; ++i) {
      if (is_attribute(d[i])) attributes.push_back(&d[i]);
    }
    // Functions without the attribute succeed without a record, before any parameter is looked at,
    // so ordinary helpers may use forms a command may not.
    if (!has_command_attribute(attributes)) return {};

    CommandSignature signature;
    signature.command = d[name_at].text;
    // In `void Store::save(...)` the tokens before the name end in `::`. Such a qualified name is
    // refused as a member.
    if (!leading.empty() && leading.back().is("::")) {
      return make_error(signature.command + " uses self parameter, which is not supported for Quenvale command export");
    }
    QV_TRY(signature.args, read_parameters(signature.command, d[params]));

    // A trailing return type wins over the leading `auto`.
    std::optional<std::size_t> arrow;
    // For `auto load(int id) -> Item` the type is `Item`; a `requires` clause after it is left
    // out.
    for (std::size_t i = params + 1; i < brace; ++i) {
      if (d[i].is("->")) {
        arrow = i;
        break;
      }
    }
    if (arrow) {
      Tokens trailing;
      for (std::size_t i = *arrow + 1; i < brace && !d[i].is_word("requires"); ++i) {
        if (!is_attribute(d[i])) trailing.push_back(d[i]);
      }
      signature.return_type = token_text(trailing);
    } else {
      signature.return_type = token_text(leading);
    }
    // Specifiers were dropped above, so a head such as `static f()` leaves no type tokens at all.
    if (signature.return_type.empty()) signature.return_type = "()";
    found_.push_back(std::move(signature));
    return {};
  }

  // Filled in source order and moved out at the end of `run`, so a scanner serves one run.
  std::vector<CommandSignature> found_;
};

}  // namespace

support::Result<std::vector<CommandSignature>> scan_command_signatures(std::string_view source) {
  QV_TRY(auto tokens, tokenize(source));
  return Scanner().run(tokens);
}

}  // namespace quenvale::contracts
