#pragma once
// Shared pieces of the store tests: a temporary folder per test and small
// SQL helpers over a second connection to the same file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "support/time.hpp"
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

// Folds the whole write-ahead log into the file and empties it. The store's
// own checkpointer may be busy at that moment, which makes SQLite answer
// "busy" rather than wait, so this asks again.
inline void fold_log(sqlite::Connection& connection) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (scalar(connection, "pragma wal_checkpoint(truncate)") == "0") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the write-ahead log stayed busy";
}

// A store on a fresh file in a temporary folder, and a second, raw connection
// to the same file for looking behind the store's back.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { open_on(support::system_clock()); }

  void open_on(const support::Clock& clock) {
    auto opened = QuenvaleStore::open_at(db(), clock);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    raw_.emplace(open_raw(db()));
  }

  std::filesystem::path db() const { return dir_.path() / "quenvale.sqlite"; }

  TempDir dir_;
  StoreHandle store_;
  std::optional<sqlite::Connection> raw_;
};

// The same on a clock that moves only when the test moves it, for the times
// the store writes; it starts at 2026-03-01T09:15:02Z.
class FixedClockStoreFixture : public StoreFixture {
 protected:
  void SetUp() override { open_on(clock_); }
  // The store must not outlive its clock, which goes first.
  void TearDown() override {
    raw_.reset();
    store_.reset();
  }

  support::ManualClock clock_{support::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) +
                                                  std::chrono::hours(9) + std::chrono::minutes(15) +
                                                  std::chrono::seconds(2))};
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quenvale::core::testing
