#pragma once
// Shared pieces of the store tests: a temporary folder per test and small
// SQL helpers over a second connection to the same file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "temp_dir.hpp"

namespace quenvale::core::testing {

using test_support::TempDir;

inline sqlite::Connection open_raw(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path);
  if (!connection.ok()) ADD_FAILURE() << connection.error().full();
  return std::move(connection).value();
}

inline void exec(sqlite::Connection& connection, const std::string& sql) {
  auto st = connection.execute(sql);
  ASSERT_TRUE(st.ok()) << st.error().full() << "\n" << sql;
}

// The first column of the first row as text ("" when there is no row; integers
// are read through SQL's own text conversion).
inline std::string scalar(sqlite::Connection& connection, const std::string& sql) {
  // Pragmas cannot be nested in a select; run them as they are.
  const bool pragma = sql.rfind("pragma ", 0) == 0;
  auto stmt = connection.prepare(pragma ? sql : "select cast((" + sql + ") as text)");
  if (!stmt.ok()) {
    ADD_FAILURE() << stmt.error().full() << "\n" << sql;
    return {};
  }
  auto row = stmt->step();
  if (!row.ok() || !row.value()) return {};
  if (pragma && !stmt->is_null(0)) {
    if (auto n = stmt->optional_integer(0); n.ok() && n->has_value()) return std::to_string(**n);
  }
  auto value = stmt->optional_text(0);
  if (!value.ok()) return {};
  return value->value_or("<null>");
}

// A store on a fresh file in a temporary folder, and a second, raw connection
// to the same file for looking behind the store's back.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = QuenvaleStore::open_at(db());
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    raw_.emplace(open_raw(db()));
  }

  std::filesystem::path db() const { return dir_.path() / "quenvale.sqlite"; }

  TempDir dir_;
  StoreHandle store_;
  std::optional<sqlite::Connection> raw_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quenvale::core::testing
