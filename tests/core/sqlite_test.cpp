/*
 * Exercises the SQLite wrapper against real databases: transactions, binding and typed reads,
 * error texts, deadlines, yielding, waiting for locks, backup and kept statements. Tests in which
 * two connections compete for a lock open one file in a temporary directory, because two in-memory
 * connections would each get a database of their own. Block ends carry meaning here: depending on
 * the test, they roll back a transaction, lift a deadline or a yield, hand back kept statements or
 * close a connection, so moving a line across a brace changes what is tested.
 */
#include "core/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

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
    // Nothing commits in this block, so the insert must be undone when the transaction goes out of
    // scope at its end.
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
  // Only the committed row is left, and neither block has left a transaction open on the
  // connection.
  EXPECT_EQ(scalar(c, "select group_concat(name) from t"), "kept");
  EXPECT_FALSE(c.in_transaction());
}

TEST(SqliteStatement, BindsPositionallyAndChecksTheCount) {
  auto c = memory_with_table();
  auto insert = c.prepare("insert into t (name, n) values (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  // One value for two parameters is refused when binding; SQLite itself would leave the unbound
  // one null and run.
  auto too_few = insert->bind_all(std::string("x"));
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().outermost(), "wrong number of parameters: statement takes 2, 1 given");

  // An empty optional is bound as null, as is the monostate in the list further down.
  ASSERT_TRUE(insert->bind_all(std::optional<std::string>(), std::int64_t{7}).ok());
  ASSERT_TRUE(insert->run().ok());
  // SQLite refuses new bindings on a statement that has been stepped until it is reset, so this
  // must come before the second binding.
  insert->reset();
  // The quote arrives as plain data because it is bound and not pasted into the SQL.
  const std::vector<Value> values{std::string("a'b"), std::monostate{}};
  ASSERT_TRUE(insert->bind_values(values).ok());
  ASSERT_TRUE(insert->run().ok());

  auto select = c.prepare("select name, n from t order by id");
  ASSERT_TRUE(select.ok());
  // A step gives true while there is a row and false at the end, so the third one must give false
  // after the two rows.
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
  // The reads happen here, on the one row stepped to. SQLite would turn the integer 5 into the
  // text "5" if asked for text; the wrapper refuses instead and names the column by its index,
  // counted from 0, and its name.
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
  // An unknown column is already reported when the statement is compiled, before any row is read.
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
  // With no waiting time, the second connection fails at once and the test does not have to sit
  // out a timeout.
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::milliseconds(0)).ok());
  // An immediate transaction takes the write lock when it begins, so the clash shows at the other
  // connection's begin, without a write on either side.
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

  // Here the data is at fault: the outermost text is the bare step, and the constraint appears
  // only in the full text.
  auto duplicate =
      in_transaction(*b, "add row", [&] { return run_write(*b, "insert into t values (1)", "insert row"); });
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().outermost(), "insert row");
  EXPECT_EQ(duplicate.error().full(), "insert row: UNIQUE constraint failed: t.id");

  // This begin can succeed only if the failed transaction on the other connection was rolled back.
  // It writes nothing, yet it blocks the other one, so the default behaviour takes the write lock
  // at the start too.
  auto held = Transaction::begin(*a);
  ASSERT_TRUE(held.ok());
  auto blocked = in_transaction(*b, "add row", [&] { return run_write(*b, "insert into t values (2)", "insert row"); });
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), support::ErrorKind::busy);
  // The failing step is the begin and not the insert, and the lock message is joined to the
  // outermost text.
  EXPECT_EQ(blocked.error().outermost(), "begin add row: database is locked");
}

TEST(SqliteDeadline, InterruptsAStatementPastItAndThenLetsGo) {
  auto c = memory_with_table();
  // The recursion has no limit, so the count never produces a row by itself and only the deadline
  // can end the step.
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
  // The same connection now runs 100000 rows to the end, which shows that the deadline went away
  // with its block.
  EXPECT_EQ(scalar(c,
                   "select count(*) from (with recursive n(i) as (select 1 union all select i + 1 from n "
                   "where i < 100000) select i from n)"),
            "100000");
}

// The pauses between a locked writer's tries: 1 ms apart for the first
// 50 ms, so a lock held for a moment is taken as soon as it is let go, then
// longer; together they come to the timeout, never past it.
TEST(SqliteBusy, TriesComeOneMillisecondApartAndAddUpToTheTimeout) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds timeout;
    int tries;
  };
  // For 61 ms, fifty pauses of 1 ms leave 11, taken in one pause: 51 tries. For 5000 ms, 4950 are
  // left after the first fifty; 247 pauses of 20 ms take 4940 and a last one the remaining 10, so
  // 50 + 248 = 298.
  const Case cases[] = {{milliseconds(0), 0},   {milliseconds(1), 1},   {milliseconds(7), 7},
                        {milliseconds(50), 50}, {milliseconds(61), 51}, {milliseconds(5000), 298}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    milliseconds waited{0};
    int tries = 0;
    while (auto pause = busy_retry_pause(tries, c.timeout)) {
      ASSERT_GT(*pause, milliseconds(0));
      EXPECT_EQ(*pause, waited < milliseconds(50) ? milliseconds(1) : std::min(milliseconds(20), c.timeout - waited))
          << "try " << tries;
      waited += *pause;
      ++tries;
      // Stops the test if the pauses never run out, which would otherwise loop for ever.
      ASSERT_LE(tries, 1000);
    }
    EXPECT_EQ(waited, c.timeout);
    EXPECT_EQ(tries, c.tries);
  }
}

// A writer that finds the file locked waits for a lock held for a moment and
// takes it, also on a connection moved after its timeout was set, and fails
// as busy once a lock held on stays past its timeout (not before).
TEST(SqliteBusy, AWriterWaitsForTheLockUntilItsTimeout) {
  TempDir dir;
  const auto path = dir.path() / "x.sqlite";
  auto holder = Connection::open(path);
  ASSERT_TRUE(holder.ok());
  exec(*holder, "pragma journal_mode = wal");
  exec(*holder, "create table t (id integer)");
  struct Case {
    std::string label;
    std::chrono::milliseconds timeout;
    bool let_go;
  };
  const std::vector<Case> cases{{"let go of", std::chrono::milliseconds(5000), true},
                                {"held on", std::chrono::milliseconds(150), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = Connection::open(path);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->set_busy_timeout(c.timeout).ok());
    // The move comes after the timeout is set on purpose: anything the waiting keeps about the
    // connection must still hold once the object has changed its address.
    Connection writer = std::move(opened).value();
    auto held = Transaction::begin(*holder, TransactionBehavior::immediate);
    ASSERT_TRUE(held.ok());
    std::thread release;
    if (c.let_go) {
      // The lock is let go of from another thread while this one waits in its begin. Until the
      // join, the held transaction belongs to that thread and must not be touched here.
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(held->commit().ok());
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto write = in_transaction(writer, "add row", [&] { return writer.execute("insert into t values (1)"); });
    const auto waited = std::chrono::steady_clock::now() - started;
    // The join comes before the checks, since the thread refers to the held transaction, and
    // destroying a thread that is still joinable ends the program.
    if (release.joinable()) release.join();
    if (c.let_go) {
      EXPECT_TRUE(write.ok()) << write.error().full();
    } else {
      ASSERT_FALSE(write.ok());
      EXPECT_EQ(write.error().kind(), support::ErrorKind::busy);
      // Only the lower bound is checked: a loaded machine may wake the writer late, but it must
      // never give up early.
      EXPECT_GE(waited, c.timeout);
      held->rollback();
    }
  }
  // The single row comes from the case where the lock was let go of; the busy writer left nothing
  // behind.
  EXPECT_EQ(scalar(*holder, "select count(*) from t"), "1");
}

// How many pages the connection has asked its cache for so far.
int pages_fetched(Connection& connection) {
  // Hits and misses together are the pages asked for, whether or not they came from disk. The last
  // argument of 0 leaves the counters running, so callers have to work with differences between
  // two readings.
  int total = 0;
  for (const int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
    int current = 0;
    int highest = 0;
    EXPECT_EQ(sqlite3_db_status(connection.handle(), op, &current, &highest, 0), SQLITE_OK);
    total += current;
  }
  return total;
}

// FTS5's integrity-check is one write statement, holding the write lock,
// that does most of its work between the few steps of each read of an index
// page: it is asked to give way every few pages it reads, up to its end, and
// once it gives way another connection may write at once.
TEST(SqliteYield, AnIndexCheckIsAskedEveryFewPagesAndLetsGoOfTheLockAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "x.sqlite";
  auto checking = Connection::open(path);
  auto other = Connection::open(path);
  ASSERT_TRUE(checking.ok() && other.ok());
  // A lock still held makes the second connection fail at once, so its later success shows that
  // the lock was free by then.
  ASSERT_TRUE(other->set_busy_timeout(std::chrono::milliseconds(0)).ok());
  exec(*checking, "pragma journal_mode = wal");
  // The full-text table takes its text from items and does not index new rows by itself, so the
  // rebuild at the end is what fills the index. The 3000 rows make it large enough for the check
  // to read many pages.
  exec(*checking,
       "create table items (body text not null);"
       "create virtual table items_fts using fts5(body, content='items', content_rowid='rowid', tokenize='trigram');"
       "insert into items (body) with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
       "select 'Capture number ' || i || ' with a little text' from n;"
       "insert into items_fts(items_fts) values('rebuild')");
  // The rank value of 1 makes FTS5 compare the index with the rows of items as well, not just with
  // itself.
  const std::string check = "insert into items_fts(items_fts, rank) values('integrity-check', 1)";
  constexpr int kFewPages = 32;

  int asked = 0;
  int most_between = 0;
  const int first = pages_fetched(*checking);
  int last = first;
  // Measures the pages read since the last call and keeps the largest gap. It is called once more
  // after the check, so that the stretch from the last question to the end counts too.
  auto note = [&] {
    const int now = pages_fetched(*checking);
    most_between = std::max(most_between, now - last);
    last = now;
  };
  {
    // Answering false lets the statement go on; answering true makes it give way.
    StatementYield yield(*checking, [&] {
      ++asked;
      note();
      return false;
    });
    auto tx = Transaction::begin(*checking, TransactionBehavior::deferred);
    ASSERT_TRUE(tx.ok());
    auto checked = checking->execute(check);
    ASSERT_TRUE(checked.ok()) << checked.error().full();
    note();
  }
  // At least 1600 pages must have been read. On a small index the bound on the gap could hold even
  // if the callback were never asked.
  ASSERT_GT(last - first, 50 * kFewPages) << "the check reads the whole index";
  EXPECT_LE(most_between, kFewPages) << "asked " << asked << " times";

  // Giving way half-way through.
  int left = asked / 2;
  // The callback says no asked / 2 times and then yes: had it been asked 10 times, left starts at
  // 5, the fifth call brings it to 0 and the sixth to -1, which stops the check.
  StatementYield yield(*checking, [&] { return --left < 0; });
  auto tx = Transaction::begin(*checking, TransactionBehavior::deferred);
  ASSERT_TRUE(tx.ok());
  auto checked = checking->execute(check);
  // The transaction is ended before the other connection begins, because that one does not wait
  // for the lock.
  tx->rollback();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind(), support::ErrorKind::cancelled);
  auto write = Transaction::begin(*other, TransactionBehavior::immediate);
  ASSERT_TRUE(write.ok()) << write.error().full();
  exec(*other, "insert into items (body) values ('written while the check gave way')");
  EXPECT_TRUE(write->commit().ok());
}

TEST(SqliteConnection, EnforcesForeignKeys) {
  auto c = Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  // SQLite leaves foreign keys off on a new connection unless built otherwise, so opening one has
  // to switch them on. Without that, the cascade below would leave the child row in place.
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
    // The block closes the destination before the file is opened again, so the checks read what is
    // in the file and not what the writing connection holds.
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

// A statement kept compiled comes back reset, so a read left mid-way holds no
// snapshot; the same text asked for again while its kept statement is in use
// is compiled apart; and one still held when its connection ends is finalized
// by its holder (the file closes: another connection can take it over whole).
TEST(SqliteKeptStatements, ComeBackResetAreNeverSharedAndOutliveTheirConnection) {
  TempDir dir;
  const auto path = dir.path() / "kept.sqlite";
  // Declared outside the block so that it outlives the connection opened inside it.
  std::optional<Statement> held;
  {
    auto c = Connection::open(path);
    ASSERT_TRUE(c.ok()) << c.error().full();
    exec(*c, "pragma journal_mode = wal");
    exec(*c, "create table t (id integer primary key, name text)");
    exec(*c, "insert into t (name) values ('a'), ('b'), ('c')");
    constexpr std::string_view kNames = "select name from t where id >= ?1 order by id";
    const auto row = [](Statement& stmt) {
      auto stepped = stmt.step();
      return stepped.ok() && *stepped;
    };
    const auto name = [](const Statement& stmt) {
      auto text = stmt.text(0);
      return text.ok() ? *text : std::string();
    };
    // Walks the statements open on the connection and counts those that have been stepped but
    // neither finished nor reset, which are the ones that can hold a read open.
    const auto active = [&] {
      int busy = 0;
      for (sqlite3_stmt* s = sqlite3_next_stmt(c->handle(), nullptr); s != nullptr;
           s = sqlite3_next_stmt(c->handle(), s)) {
        busy += sqlite3_stmt_busy(s);
      }
      return busy;
    };
    {
      auto first = c->prepare_kept(kNames);
      ASSERT_TRUE(first.ok());
      ASSERT_TRUE(first->bind_all(std::int64_t{1}).ok());
      ASSERT_TRUE(row(*first));
      // The same text while the first is mid-way: its own statement, its own rows.
      auto second = c->prepare_kept(kNames);
      ASSERT_TRUE(second.ok());
      ASSERT_TRUE(second->bind_all(std::int64_t{3}).ok());
      // Bound to 3, the second statement starts at "c" while the first still stands on "a".
      // Sharing one statement would have moved the first along as well.
      ASSERT_TRUE(row(*second));
      EXPECT_EQ(name(*second), "c");
      EXPECT_EQ(name(*first), "a");
      EXPECT_EQ(active(), 2);
    }
    EXPECT_EQ(active(), 0) << "a kept statement came back holding its read";
    // The same text is asked for once more after both came back. It must accept a new binding and
    // start from its first row, "b", with nothing left over from the earlier reads.
    auto again = c->prepare_kept(kNames);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->parameter_count(), 1);
    ASSERT_TRUE(again->bind_all(std::int64_t{2}).ok());
    ASSERT_TRUE(row(*again));
    EXPECT_EQ(name(*again), "b");
    // The statement is moved out in the middle of its read, and the connection ends at the brace
    // below while it is still held.
    held.emplace(std::move(again).value());
  }
  // Letting go of the last statement is what allows the file to close, so this must come before
  // the check for the log.
  held.reset();
  // The last connection's close folds the log in and removes it.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

}  // namespace
}  // namespace quenvale::core::sqlite
