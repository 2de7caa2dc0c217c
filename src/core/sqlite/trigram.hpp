#pragma once
// Text folded the way the full-text index folds it: FTS5's own trigram
// tokenizer, reached through its API, lower-cases each character by SQLite's
// Unicode table. A match decided outside the index (or a lookup of the
// index's terms) then agrees with the index character for character.

#include <memory>
#include <string>
#include <string_view>

#include "core/sqlite/sqlite.hpp"

namespace quenvale::core::sqlite {

class TrigramFolder {
 public:
  // Fails when the connection's SQLite has no FTS5 or no trigram tokenizer.
  static Result<TrigramFolder> open(Connection& connection);

  TrigramFolder(TrigramFolder&& other) noexcept;
  TrigramFolder& operator=(TrigramFolder&& other) noexcept;
  TrigramFolder(const TrigramFolder&) = delete;
  TrigramFolder& operator=(const TrigramFolder&) = delete;
  ~TrigramFolder();

  // `text` with every character folded; any length, also under three characters.
  Result<std::string> fold(std::string_view text) const;

 private:
  struct Tokenizer;
  explicit TrigramFolder(std::unique_ptr<Tokenizer> tokenizer);
  std::unique_ptr<Tokenizer> tokenizer_;
};

}  // namespace quenvale::core::sqlite
