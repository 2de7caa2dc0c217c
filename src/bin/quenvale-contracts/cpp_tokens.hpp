#pragma once
// A small C++ tokenizer for reading command-handler sources: enough to find
// declarations and write their types out token by token. Comments and
// preprocessor lines are dropped; literals stay whole. Brackets (), [] and {}
// are grouped into a tree, so every later step sees balanced input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::contracts {

struct Token {
  enum class Kind { identifier, literal, punctuation, group };
  Kind kind = Kind::punctuation;
  std::string text;  // for a group: its opening bracket
  std::size_t line = 1;
  std::size_t column = 1;
  std::vector<Token> children;  // the tokens inside a group

  [[nodiscard]] bool is(std::string_view punct) const { return kind == Kind::punctuation && text == punct; }
  [[nodiscard]] bool is_group(char open) const { return kind == Kind::group && text.size() == 1 && text[0] == open; }
  [[nodiscard]] bool is_identifier() const { return kind == Kind::identifier; }
  [[nodiscard]] bool is_word(std::string_view word) const { return kind == Kind::identifier && text == word; }
};

// The file's tokens with brackets grouped. Fails with "{line}:{column}: {what}"
// on an unterminated comment or literal and on unbalanced brackets.
support::Result<std::vector<Token>> tokenize(std::string_view source);

// Token text: one space between tokens, groups written "(...)", "[...]",
// "{ ... }" ("{ }" when empty).
std::string token_text(const std::vector<Token>& tokens, std::size_t begin, std::size_t end);
std::string token_text(const std::vector<Token>& tokens);

}  // namespace quenvale::contracts
