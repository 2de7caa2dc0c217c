/*
 * Reads C++ source in two passes and writes tokens back out as text. Lexer::run first cuts the
 * source into a flat list, dropping white space, comments and directives, and then group folds
 * that list into a tree by its brackets. The position, line and column move together through
 * advance alone, so the places named in errors stay right. The first error ends the run without a
 * result. token_text and append_token call each other to walk the tree.
 */
#include "cpp_tokens.hpp"

#include <fmt/format.h>

#include <array>

namespace quenvale::contracts {

namespace {

using support::Error;
using support::make_error;
using support::Result;

bool is_ident_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token without decoding
  // it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || u >= 0x80;
}

bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Multi-character operators written as one token. '<' and '>' are always
// single marks so that nested template arguments close as "> >".
constexpr std::array<std::string_view, 22> kOperators{
    "->*", "...", "::", "->", ".*", "&&", "||", "==", "!=", "++", "--",
    "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "##", "<:", ":>",
};

// Keeps a view of the source, which must outlive it, and starts at the first byte, so one Lexer
// serves one run.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> flat;
    bool line_start = true;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        advance();
        line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        advance();
        continue;
      }
      // A continued line is still the same line to the preprocessor, so line_start is not set
      // again here.
      if (c == '\\' && peek(1) == '\n') {
        advance(2);
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        skip_line_comment();
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        QV_CHECK(skip_block_comment());
        continue;
      }
      if (c == '#' && line_start) {
        QV_CHECK(skip_directive());
        continue;
      }
      line_start = false;
      Token t;
      // Taken before anything is consumed, so the token and any error about it point at its first
      // character.
      t.line = line_;
      t.column = column_;
      if (is_ident_start(c)) {
        const std::size_t begin = pos_;
        while (pos_ < src_.size() && is_ident_char(src_[pos_])) advance();
        const std::string_view word = src_.substr(begin, pos_ - begin);
        // A prefix counts only when the quote follows directly: u8"a" is one literal, while a lone
        // L is an identifier.
        if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'') && is_literal_prefix(word)) {
          QV_CHECK(lex_literal(begin, word.back() == 'R' && src_[pos_] == '"', t));
        } else {
          t.kind = Token::Kind::identifier;
          t.text = std::string(word);
        }
      } else if (c == '"' || c == '\'') {
        // With no prefix the literal begins at its quote and cannot be raw.
        QV_CHECK(lex_literal(pos_, false, t));
      } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
        lex_number(t);
      } else {
        lex_punctuation(t);
      }
      flat.push_back(std::move(t));
    }
    return group(std::move(flat));
  }

 private:
  // Answers NUL past the end, so callers can compare the next character without a bounds check.
  [[nodiscard]] char peek(std::size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  // Stops at the end of the source even when asked for more, so skipping two characters after a
  // final backslash is harmless.
  void advance(std::size_t n = 1) {
    for (std::size_t i = 0; i < n && pos_ < src_.size(); ++i) {
      if (src_[pos_] == '\n') {
        ++line_;
        column_ = 1;
      } else if ((static_cast<unsigned char>(src_[pos_]) & 0xC0) != 0x80) {
        ++column_;  // columns count characters, not UTF-8 continuation bytes
      }
      ++pos_;
    }
  }

  [[nodiscard]] Error error_at(std::size_t line, std::size_t column, std::string_view what) const {
    return make_error(fmt::format("{}:{}: {}", line, column, what));
  }

  static bool is_literal_prefix(std::string_view w) {
    return w == "u8" || w == "u" || w == "U" || w == "L" || w == "R" || w == "u8R" || w == "uR" || w == "UR" ||
           w == "LR";
  }

  void skip_line_comment() {
    // A backslash at the end of the line continues the comment.
    while (pos_ < src_.size() && src_[pos_] != '\n') {
      // This steps onto the line feed and the next call steps past it, so the loop goes on with
      // the following line. An uncontinued line feed is left for run, which needs it to set
      // line_start.
      if (src_[pos_] == '\\' && peek(1) == '\n') advance();
      advance();
    }
  }

  support::Status skip_block_comment() {
    const std::size_t line = line_;
    const std::size_t column = column_;
    advance(2);
    while (pos_ < src_.size()) {
      if (src_[pos_] == '*' && peek(1) == '/') {
        advance(2);
        return {};
      }
      advance();
    }
    return error_at(line, column, "unterminated block comment");
  }

  // A directive runs to the end of its line, continuations included; comments
  // inside it are skipped like anywhere else.
  support::Status skip_directive() {
    while (pos_ < src_.size() && src_[pos_] != '\n') {
      if (src_[pos_] == '\\' && peek(1) == '\n') {
        advance(2);
      } else if (src_[pos_] == '/' && peek(1) == '*') {
        // A block comment may span lines; the directive then goes on behind it, on the line where
        // the comment ends.
        QV_CHECK(skip_block_comment());
      } else if (src_[pos_] == '/' && peek(1) == '/') {
        skip_line_comment();
      } else {
        advance();
      }
    }
    return {};
  }

  // Keeps a user-defined suffix with its literal, as in "a"sv.
  void take_suffix() {
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) advance();
  }

  // `begin` is where the literal (with its prefix) starts; the quote is at pos_.
  support::Status lex_literal(std::size_t begin, bool raw, Token& t) {
    t.kind = Token::Kind::literal;
    if (raw) {
      advance();  // the opening quote
      const std::size_t delim_begin = pos_;
      while (pos_ < src_.size() && src_[pos_] != '(' && pos_ - delim_begin <= 16) {
        const char d = src_[pos_];
        if (d == ' ' || d == ')' || d == '\\' || d == '\n' || d == '\t' || d == '"') {
          return error_at(t.line, t.column, "invalid raw string delimiter");
        }
        advance();
      }
      if (pos_ >= src_.size() || src_[pos_] != '(') return error_at(t.line, t.column, "invalid raw string delimiter");
      // The body ends only at its own delimiter: R"ab(x)ab" is closed by )ab" and may hold plain
      // quotes and parentheses before that.
      const std::string closing = ")" + std::string(src_.substr(delim_begin, pos_ - delim_begin)) + "\"";
      const std::size_t end = src_.find(closing, pos_);
      if (end == std::string_view::npos) return error_at(t.line, t.column, "unterminated raw string literal");
      // Goes through advance rather than setting pos_, because the body may hold line feeds that
      // have to be counted.
      advance(end + closing.size() - pos_);
    } else {
      const char quote = src_[pos_];
      advance();
      while (true) {
        if (pos_ >= src_.size() || src_[pos_] == '\n') {
          return error_at(t.line, t.column,
                          quote == '"' ? "unterminated string literal" : "unterminated character literal");
        }
        const char c = src_[pos_];
        if (c == '\\') {
          // Takes the escaped character along with the backslash, so \" does not close the literal
          // and a backslash before a line feed continues it.
          advance(2);
          continue;
        }
        advance();
        if (c == quote) break;
      }
    }
    take_suffix();
    t.text = std::string(src_.substr(begin, pos_ - begin));
    return {};
  }

  void lex_number(Token& t) {
    t.kind = Token::Kind::literal;
    const std::size_t begin = pos_;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      // A sign belongs to the number only after an exponent letter: "1e-5" is one token, "1-5" is
      // three. The OR with 0x20 folds the letter to lower case. By the same rule "0xe+1" is one
      // token, as in the C++ grammar for preprocessing numbers.
      if ((c == '+' || c == '-') && pos_ > begin) {
        const char prev = static_cast<char>(src_[pos_ - 1] | 0x20);
        if (prev == 'e' || prev == 'p') {
          advance();
          continue;
        }
        break;
      }
      if (c == '\'' && is_ident_char(peek(1))) {  // digit separator
        advance();
        continue;
      }
      // Takes letters and dots freely, without checking that the number is valid, so suffixes and
      // hex digits need no cases of their own.
      if (!is_ident_char(c) && c != '.') break;
      advance();
    }
    t.text = std::string(src_.substr(begin, pos_ - begin));
  }

  void lex_punctuation(Token& t) {
    t.kind = Token::Kind::punctuation;
    // The first match wins, so a longer operator must stand before its own beginning in the table:
    // "->*" before "->".
    for (const auto op : kOperators) {
      if (src_.substr(pos_, op.size()) == op) {
        t.text = std::string(op);
        advance(op.size());
        return;
      }
    }
    t.text = std::string(1, src_[pos_]);
    advance();
  }

  // `stack` holds the token lists of the open levels, the file's own at the bottom, and is always
  // one longer than `opened`. For "f(a)", f goes to the bottom list, "(" opens a second list that
  // receives a, and ")" makes that list the group's children and appends the group after f.
  Result<std::vector<Token>> group(std::vector<Token> flat) const {
    std::vector<std::vector<Token>> stack(1);
    std::vector<Token> opened;
    for (auto& t : flat) {
      // Literals are ruled out by kind, and longer operators by size, so only real single marks
      // reach the bracket tests.
      const bool punct = t.kind == Token::Kind::punctuation && t.text.size() == 1;
      const char c = punct ? t.text[0] : '\0';
      if (c == '(' || c == '[' || c == '{') {
        t.kind = Token::Kind::group;
        opened.push_back(std::move(t));
        stack.emplace_back();
      } else if (c == ')' || c == ']' || c == '}') {
        const char expected_open = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (opened.empty()) return error_at(t.line, t.column, fmt::format("unexpected closing `{}`", c));
        if (opened.back().text[0] != expected_open) {
          return error_at(t.line, t.column,
                          fmt::format("mismatched closing `{}` for `{}` opened at {}:{}", c, opened.back().text,
                                      opened.back().line, opened.back().column));
        }
        Token g = std::move(opened.back());
        opened.pop_back();
        // The children must be moved out before the pop, which destroys their list and leaves the
        // enclosing one on top for the finished group.
        g.children = std::move(stack.back());
        stack.pop_back();
        stack.back().push_back(std::move(g));
      } else {
        stack.back().push_back(std::move(t));
      }
    }
    // Names the innermost bracket still open, which is the last one opened.
    if (!opened.empty()) {
      return error_at(opened.back().line, opened.back().column, fmt::format("unclosed `{}`", opened.back().text));
    }
    return std::move(stack.front());
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

void append_token(std::string& out, const Token& t) {
  if (t.kind != Token::Kind::group) {
    out += t.text;
    return;
  }
  const std::string inner = token_text(t.children);
  // Braces get inner spaces and the other brackets none, so the same tokens come out as "{ int a
  // }" or "(int a)".
  if (t.text == "{") {
    out += inner.empty() ? "{ }" : "{ " + inner + " }";
  } else {
    out += t.text;
    out += inner;
    out += t.text == "(" ? ')' : ']';
  }
}

}  // namespace

support::Result<std::vector<Token>> tokenize(std::string_view source) { return Lexer(source).run(); }

std::string token_text(const std::vector<Token>& tokens, std::size_t begin, std::size_t end) {
  std::string out;
  // An `end` past the last token is cut to the size, and an empty range gives an empty text.
  for (std::size_t i = begin; i < end && i < tokens.size(); ++i) {
    if (i != begin) out += ' ';
    append_token(out, tokens[i]);
  }
  return out;
}

std::string token_text(const std::vector<Token>& tokens) { return token_text(tokens, 0, tokens.size()); }

}  // namespace quenvale::contracts
