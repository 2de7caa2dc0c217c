#include "core/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace quenvale::core::sqlite {
namespace {

using core::testing::exec;
using core::testing::scalar;
using core::testing::TempDir;

Connection memory_with_table() {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.ok());
  exec(*c, "create table t (id integer primary key, name text, n integer)");
  return std::move(c).value();
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto c = memory_with_table();
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    exec(c, "insert into t (name) values ('dropped')");
  }
  {
    auto tx = Transaction::begin(c, TransactionBehavior::immediate);
    ASSERT_TRUE(tx.ok());
    exec(c, "insert into t (name) values ('kept')");
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(scalar(c, "select group_concat(name) from t"), "kept");
  EXPECT_FALSE(c.in_transaction());
}

TEST(SqliteStatement, BindsPositionallyAndChecksTheCount) {
  auto c = memory_with_table();
  auto insert = c.prepare("insert into t (name, n) values (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  auto too_few = insert->bind_all(std::string("x"));
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().outermost(), "wrong number of parameters: statement takes 2, 1 given");

  ASSERT_TRUE(insert->bind_all(std::optional<std::string>(), std::int64_t{7}).ok());
  ASSERT_TRUE(insert->run().ok());
  insert->reset();
  const std::vector<Value> values{std::string("a'b"), std::monostate{}};
  ASSERT_TRUE(insert->bind_values(values).ok());
  ASSERT_TRUE(insert->run().ok());

  auto select = c.prepare("select name, n from t order by id");
  ASSERT_TRUE(select.ok());
  ASSERT_TRUE(select->step().value());
  EXPECT_FALSE(select->optional_text("name")->has_value());
  EXPECT_EQ(select->integer("n").value(), 7);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->text("name").value(), "a'b");
  EXPECT_FALSE(select->optional_integer(1)->has_value());
  EXPECT_FALSE(select->step().value());
}

TEST(SqliteStatement, TypedReadsRefuseAnotherStorageClass) {
  auto c = memory_with_table();
  exec(c, "insert into t (name, n) values (null, 5)");
  auto select = c.prepare("select name, n from t");
  ASSERT_TRUE(select.ok());
  ASSERT_TRUE(select->step().value());
  struct Case {
    Result<std::string> got;
    std::string expected;
  };
  const Case cases[] = {
      {select->text("name"), "invalid column type null at index 0 (name), expected text"},
      {select->text("n"), "invalid column type integer at index 1 (n), expected text"},
      {select->text("missing"), "invalid column name: missing"},
  };
  for (const auto& c2 : cases) {
    ASSERT_FALSE(c2.got.ok());
    EXPECT_EQ(c2.got.error().outermost(), c2.expected);
  }
}

TEST(SqliteErrors, CarryTheSqliteMessage) {
  auto c = memory_with_table();
  auto bad = c.prepare("select nope from t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().outermost(), "no such column: nope");
  auto exec_bad = c.execute("insert into missing values (1)");
  ASSERT_FALSE(exec_bad.ok());
  EXPECT_EQ(exec_bad.error().outermost(), "no such table: missing");
}

TEST(SqliteErrors, AWriterBlockedByAnotherConnectionIsBusy) {
  TempDir dir;
  auto a = Connection::open(dir.path() / "x.sqlite");
  auto b = Connection::open(dir.path() / "x.sqlite");
  ASSERT_TRUE(a.ok() && b.ok());
  exec(*a, "create table t (id integer)");
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::milliseconds(0)).ok());
  auto held = Transaction::begin(*a, TransactionBehavior::immediate);
  ASSERT_TRUE(held.ok());
  auto blocked = Transaction::begin(*b, TransactionBehavior::immediate);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), support::ErrorKind::busy);
  EXPECT_EQ(blocked.error().outermost(), "database is locked");
}

// The step's text is all the user sees: a busy or full database must show
// through it, a fault of the data stays below it.
TEST(SqliteErrors, AStepTextCarriesTheCauseOnlyWhenTheDatabaseIsTheCause) {
  TempDir dir;
  auto a = Connection::open(dir.path() / "x.sqlite");
  auto b = Connection::open(dir.path() / "x.sqlite");
  ASSERT_TRUE(a.ok() && b.ok());
  exec(*a, "create table t (id integer primary key)");
  exec(*a, "insert into t values (1)");
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::milliseconds(0)).ok());

  auto duplicate =
      in_transaction(*b, "add row", [&] { return run_write(*b, "insert into t values (1)", "insert row"); });
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().outermost(), "insert row");
  EXPECT_EQ(duplicate.error().full(), "insert row: UNIQUE constraint failed: t.id");

  auto held = Transaction::begin(*a);
  ASSERT_TRUE(held.ok());
  auto blocked = in_transaction(*b, "add row", [&] { return run_write(*b, "insert into t values (2)", "insert row"); });
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), support::ErrorKind::busy);
  EXPECT_EQ(blocked.error().outermost(), "begin add row: database is locked");
}

TEST(SqliteDeadline, InterruptsAStatementPastItAndThenLetsGo) {
  auto c = memory_with_table();
  const std::string endless = "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n";
  {
    StatementDeadline deadline(c, std::chrono::milliseconds(0));
    auto stmt = c.prepare(endless);
    ASSERT_TRUE(stmt.ok());
    auto row = stmt->step();
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().kind(), support::ErrorKind::cancelled);
    EXPECT_TRUE(deadline.expired());
  }
  EXPECT_EQ(scalar(c,
                   "select count(*) from (with recursive n(i) as (select 1 union all select i + 1 from n "
                   "where i < 100000) select i from n)"),
            "100000");
}

TEST(SqliteConnection, EnforcesForeignKeys) {
  auto c = Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(scalar(*c, "pragma foreign_keys"), "1");
  exec(*c,
       "create table p (id text primary key);"
       "create table k (id text, p text not null, foreign key(p) references p(id) on delete cascade);"
       "insert into p values ('a'); insert into k values ('x', 'a'); delete from p;");
  EXPECT_EQ(scalar(*c, "select count(*) from k"), "0");
}

TEST(SqliteBackup, CopiesTheDatabaseIntoAnotherFile) {
  TempDir dir;
  auto source = memory_with_table();
  exec(source, "insert into t (name) values ('one'), ('two')");
  {
    auto destination = Connection::open(dir.path() / "copy.sqlite");
    ASSERT_TRUE(destination.ok());
    auto st = backup_database(source, *destination);
    ASSERT_TRUE(st.ok()) << st.error().full();
  }
  auto copy = Connection::open_read_only(dir.path() / "copy.sqlite");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(integrity_check(*copy).value(), "ok");
  EXPECT_EQ(scalar(*copy, "select group_concat(name) from t"), "one,two");
}

}  // namespace
}  // namespace quenvale::core::sqlite
