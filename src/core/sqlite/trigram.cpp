/*
 * Folds text by feeding it through FTS5's trigram tokenizer and joining the overlapping pieces
 * back into one string. Opening asks SQLite for the FTS5 interface through a bound pointer, looks
 * up the tokenizer by name and creates one instance, which the folder owns until it is destroyed.
 * Folding pads the text, collects the tokens in a callback whose state lives only for that call,
 * then checks for the padding and cuts it off. A folder that has been moved from holds no
 * tokenizer and must not fold.
 */
#include "core/sqlite/trigram.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace quenvale::core::sqlite {

namespace {

// FTS5's public extension interface (version 2), as SQLite documents it;
// Debian's headers do not ship fts5.h.
struct Fts5Tokenizer;
// SQLite fills this table and its functions are called through it, so the order and signatures of
// the members must match FTS5's own layout.
struct Fts5TokenizerMethods {
  int (*create)(void* user_data, const char** args, int arg_count, Fts5Tokenizer** out);
  void (*destroy)(Fts5Tokenizer* tokenizer);
  int (*tokenize)(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length,
                  int (*on_token)(void* context, int token_flags, const char* token, int token_length, int start,
                                  int end));
};
struct Fts5Api {
  int version;
  int (*create_tokenizer)(Fts5Api* api, const char* name, void* user_data, Fts5TokenizerMethods* methods,
                          void (*destroy)(void*));
  int (*find_tokenizer)(Fts5Api* api, const char* name, void** user_data, Fts5TokenizerMethods* methods);
};

constexpr int kTokenizeDocument = 0x0004;
// Two characters that fold to themselves: with them every character of the
// text starts a trigram, so also a text under three characters is folded.
constexpr std::string_view kPadding = "\x01\x01";

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx: 0xA9 passes, while the
// lead byte 0xC3 and the ASCII byte 0x61 do not.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct FoldRun {
  std::string out;
  bool first = true;
};

// Trigrams overlap by two characters: the first is taken whole, each later
// one adds its last character.
int on_trigram(void* context, int /*token_flags*/, const char* token, int length, int /*start*/, int /*end*/) {
  auto& run = *static_cast<FoldRun*>(context);
  const std::string_view t(token, static_cast<std::size_t>(length));
  if (run.first) {
    run.out.append(t);
    run.first = false;
    return SQLITE_OK;
  }
  // Steps back over the continuation bytes, then over the lead byte. For "abé" (61 62 C3 A9)
  // `last` goes from 4 to 3 to 2, and the two bytes of "é" are appended.
  std::size_t last = t.size();
  while (last > 0 && continuation_byte(t[last - 1])) --last;
  if (last > 0) --last;
  run.out.append(t.substr(last));
  return SQLITE_OK;
}

}  // namespace

struct TrigramFolder::Tokenizer {
  Fts5TokenizerMethods methods{};
  Fts5Tokenizer* instance = nullptr;
  ~Tokenizer() {
    if (instance != nullptr) methods.destroy(instance);
  }
};

TrigramFolder::TrigramFolder(std::unique_ptr<Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
TrigramFolder::TrigramFolder(TrigramFolder&& other) noexcept = default;
TrigramFolder& TrigramFolder::operator=(TrigramFolder&& other) noexcept = default;
TrigramFolder::~TrigramFolder() = default;

Result<TrigramFolder> TrigramFolder::open(Connection& connection) {
  Fts5Api* api = nullptr;
  {
    // The wrapper binds no pointers: the interface is asked for on the raw handle.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), "select fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
      return connection.last_error().context("find full-text interface");
    }
    // The type name must be exactly this one, or fts5() sees a null and leaves `api` unset. The
    // step writes through the pointer, so `api` has to outlive it.
    sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    const int rc = sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (rc != SQLITE_ROW || api == nullptr || api->version < 2) {
      return Error("find full-text interface: FTS5 is not available");
    }
  }
  auto tokenizer = std::make_unique<Tokenizer>();
  void* user_data = nullptr;
  if (api->find_tokenizer(api, "trigram", &user_data, &tokenizer->methods) != SQLITE_OK) {
    return Error("find trigram tokenizer: not available");
  }
  if (tokenizer->methods.create(user_data, nullptr, 0, &tokenizer->instance) != SQLITE_OK) {
    // A null instance keeps the destructor from destroying a tokenizer that was never created.
    tokenizer->instance = nullptr;
    return Error("create trigram tokenizer: failed");
  }
  return TrigramFolder(std::move(tokenizer));
}

// "ABC" is padded to five characters and gives the trigrams "abc", "bc\x01" and "c\x01\x01". The
// callback joins them to "abc\x01\x01", and cutting the padding leaves "abc".
Result<std::string> TrigramFolder::fold(std::string_view text) const {
  std::string padded;
  padded.reserve(text.size() + kPadding.size());
  padded.append(text);
  padded.append(kPadding);
  FoldRun run;
  run.out.reserve(padded.size());
  const int rc = tokenizer_->methods.tokenize(tokenizer_->instance, &run, kTokenizeDocument, padded.data(),
                                              static_cast<int>(padded.size()), &on_trigram);
  if (rc != SQLITE_OK) return Error(fmt::format("fold text: {}", sqlite3_errstr(rc)));
  if (!run.out.ends_with(kPadding)) return Error("fold text: the tokenizer answered an unexpected text");
  run.out.resize(run.out.size() - kPadding.size());
  return std::move(run.out);
}

}  // namespace quenvale::core::sqlite
