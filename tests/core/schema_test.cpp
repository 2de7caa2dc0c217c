/*
 * Runs the baseline schema step on in-memory SQLite connections and reads the result back as
 * single text values. The tests start either from a finished baseline, which they edit or damage,
 * or from a bare connection holding one hand-made table. They then apply the baseline and check
 * what was created, repaired, removed or left alone. Where the pre-check is tested, it is asked
 * before the apply, since the apply removes the reason for its answer. Connections are not shared
 * between tests, so damage done in one cannot reach another.
 */
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::open_raw;
using testing::scalar;
using testing::TempDir;

// Puts back the insert trigger after a row has been added without it, which leaves the index one
// row short while all three triggers exist. It creates the trigger under the name items_fts_ai, so
// it can run only after the old one was dropped.
constexpr std::string_view kRestoreInsertTrigger =
    "create trigger items_fts_ai after insert on items begin "
    "insert into items_fts(rowid, body) values (new.rowid, new.body); end";

// A baseline applied to a bare connection, as the migration does.
sqlite::Connection baseline_connection() {
  // The checks here are EXPECT because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a connection.
  auto c = sqlite::Connection::open_in_memory();
  EXPECT_TRUE(c.ok());
  auto st = store_facade::apply_baseline_schema_locked(*c, support::system_clock());
  EXPECT_TRUE(st.ok()) << st.error().full();
  return std::move(c).value();
}

TEST(Baseline, CreatesEveryTableIndexTriggerAndSeed) {
  auto c = baseline_connection();
  // FTS5 keeps its data in shadow tables named after the index, and SQLite has internal tables of
  // its own; both are filtered out. Ordering by rowid makes the expected list the order of
  // creation, so moving a table in the schema changes this string.
  EXPECT_EQ(scalar(c,
                   "select group_concat(name, ',') from (select name from sqlite_master where type = 'table' "
                   "and name not like 'items_fts%' and name not like 'sqlite_%' order by rowid)"),
            "space_types,spaces,items,item_assets,app_settings,op_log,sync_state,sync_history");
  EXPECT_EQ(scalar(c, "select count(*) from sqlite_master where type = 'index' and name like 'idx_%'"), "17");
  EXPECT_EQ(scalar(c,
                   "select group_concat(name, ',') from (select name from sqlite_master where type = 'trigger' "
                   "order by name)"),
            "items_fts_ad,items_fts_ai,items_fts_au");
  EXPECT_EQ(scalar(c,
                   "select group_concat(id || ':' || name || ':' || sort_order, ',') from "
                   "(select * from space_types where is_system = 1 and status = 'active' order by sort_order)"),
            "space_type_engineering:Engineering:10,space_type_course:Course:20,space_type_travel:Travel:30,"
            "space_type_client:Client:40,space_type_writing:Writing:50,space_type_personal:Personal:60,"
            "space_type_other:Other:70");
  // In SQL, joining text with null gives null, so without coalesce an unset archived_at would
  // blank the whole row instead of showing as "null".
  EXPECT_EQ(scalar(c,
                   "select name || '|' || normalized_name || '|' || space_type_id || '|' || status || '|' || "
                   "is_system || '|' || coalesce(archived_at, 'null') from spaces where id = 'space_general'"),
            "General|general|space_type_other|active|1|null");
  EXPECT_EQ(scalar(c, "select value from sync_state where key = 'items_fts_trigram_v1'"), "ready");
}

TEST(Baseline, SecondRunChangesNothing) {
  auto c = baseline_connection();
  exec(c,
       "insert into items (id, body, body_format, status, kind, queue_id, sort_key, source, created_at, "
       "updated_at) values ('item_1', 'milk', 'plain', 'inbox', 'plain', 'inbox', 'k', 'test', 't', 't')");
  // Marks every type with a time the clock cannot produce. A second run that rewrote a seed, even
  // with equal values, would replace the mark, and the count at the end would fall below the seven
  // seeds. The dump leaves this column out for types, so the two checks stay separate.
  exec(c, "update space_types set updated_at = 'old'");
  const std::string dump_sql =
      "select group_concat(line, char(10)) from ("
      "select 'st|' || id || '|' || name || '|' || sort_order || '|' || status || '|' || created_at as line "
      "from space_types union all "
      "select 'sp|' || id || '|' || name || '|' || updated_at from spaces union all "
      "select 'it|' || id || '|' || space_id || '|' || updated_at from items union all "
      "select 'ss|' || key || '|' || value from sync_state order by line)";
  const std::string before = scalar(c, dump_sql);
  // The item above was inserted with the index triggers in place, so the index holds as many rows
  // as the table and nothing calls for a rebuild.
  auto needed = store_facade::baseline_schema_needs_changes(c);
  ASSERT_TRUE(needed.ok()) << needed.error().full();
  EXPECT_FALSE(*needed);
  ASSERT_TRUE(store_facade::apply_baseline_schema_locked(c, support::system_clock()).ok());
  EXPECT_EQ(scalar(c, dump_sql), before);
  EXPECT_EQ(scalar(c, "select count(*) from space_types where updated_at = 'old'"), "7") << "seeds in order stay";
}

TEST(Baseline, RepairsSystemRowsAndRemovesLegacyTokens) {
  auto c = baseline_connection();
  exec(c,
       "update space_types set name = 'Renamed', sort_order = 99, status = 'archived', archived_at = 'x' "
       "where id = 'space_type_travel';"
       "update spaces set name = 'Inbox', status = 'archived', space_type_id = 'space_type_travel' "
       "where id = 'space_general';"
       "insert into sync_state values ('access_token', 'a'), ('refresh_token', 'r'), ('vault_id', 'v');");
  ASSERT_TRUE(store_facade::apply_baseline_schema_locked(c, support::system_clock()).ok());
  // The string joins the four repaired columns: name Travel, order 30, status active, and "-" for
  // an archived_at that is null again after being set to 'x'.
  EXPECT_EQ(scalar(c,
                   "select name || sort_order || status || coalesce(archived_at, '-') from space_types "
                   "where id = 'space_type_travel'"),
            "Travel30active-");
  // insert-or-ignore keeps the edited name and status; only the type is forced back.
  EXPECT_EQ(scalar(c, "select name || '|' || status || '|' || space_type_id from spaces where id = 'space_general'"),
            "Inbox|archived|space_type_other");
  // group_concat over no rows gives null, which scalar returns as "<null>"; both token rows are
  // gone. The next check shows that other keys in the same table survive.
  EXPECT_EQ(scalar(c, "select group_concat(key) from sync_state where key like '%token%'"), "<null>");
  EXPECT_EQ(scalar(c, "select value from sync_state where key = 'vault_id'"), "v");
}

// The two rows have different ids and names that differ in bytes, so the hand-made table accepts
// them. Only an index that compares names without case can refuse them, and the outermost error
// must name that step.
TEST(Baseline, TypesDifferingOnlyInCaseFailTheIndexes) {
  auto c = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  exec(*c,
       "create table space_types (id text primary key, name text not null, sort_order integer not null, "
       "status text not null default 'active', is_system integer not null default 1, "
       "created_at text not null, updated_at text not null, archived_at text);"
       "insert into space_types values ('a', 'Music', 80, 'active', 0, 't', 't', null),"
       "('b', 'MUSIC', 90, 'active', 0, 't', 't', null);");
  auto st = store_facade::apply_baseline_schema_locked(*c, support::system_clock());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "initialize quenvale indexes");
}

TEST(Baseline, APlainItemsFtsTableFallsBackToLike) {
  auto c = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  exec(*c, "create table items_fts (body text)");
  auto st = store_facade::apply_baseline_schema_locked(*c, support::system_clock());
  ASSERT_TRUE(st.ok()) << st.error().full();
  // Triggers are listed in sqlite_master too, so zero means that neither the table nor an
  // items_fts trigger is left. A trigger that remained would make each write to items fail on the
  // missing table.
  EXPECT_EQ(scalar(*c, "select count(*) from sqlite_master where name like 'items_fts%'"), "0");
  EXPECT_EQ(scalar(*c, "select count(*) from sync_state where key = 'items_fts_trigram_v1'"), "0");
  // Writes to items still work without the index.
  exec(*c,
       "insert into items (id, body, body_format, status, kind, queue_id, sort_key, source, created_at, "
       "updated_at) values ('item_1', 'milk', 'plain', 'inbox', 'plain', 'inbox', 'k', 'test', 't', 't')");
}

// The index is filled again whenever it may have missed writes: made anew,
// a trigger lost, its flag gone, or holding fewer rows than the items (a
// file in order is left alone: Baseline.SecondRunChangesNothing).
TEST(Baseline, RebuildsTheSearchIndexWhenItMayHaveMissedWrites) {
  struct Case {
    std::string name;
    std::string damage;
    std::string found;  // matches of "mil" after the baseline
  };
  // The first case adds no damage: flag and triggers are all present, and only the count, no
  // indexed rows against one item, gives the loss away.
  const std::vector<Case> cases{
      {"only the row count short", "", "1"},
      {"table and triggers lost",
       "drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au; "
       "drop table items_fts",
       "1"},
      {"one trigger lost", "drop trigger items_fts_ad", "1"},
      {"flag gone", "delete from sync_state where key = 'items_fts_trigram_v1'", "1"},
  };
  // The inner double quotes make "mil" an FTS5 phrase. It is exactly three characters, the
  // shortest text a trigram index can match, and occurs in "buy milk".
  const std::string match = "select count(*) from items_fts where items_fts match '\"mil\"'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = baseline_connection();
    // An item the index does not hold, as after writes made without its triggers.
    exec(db,
         "drop trigger items_fts_ai;"
         "insert into items (id, body, body_format, status, kind, queue_id, sort_key, source, created_at, "
         "updated_at) values ('item_1', 'buy milk', 'plain', 'inbox', 'plain', 'inbox', 'k', 'test', 't', 't');");
    // Must follow the insert, or the row would be indexed. It must also precede the damage,
    // because the second case drops this trigger by name.
    exec(db, std::string(kRestoreInsertTrigger));
    if (!c.damage.empty()) exec(db, c.damage);
    auto needed = store_facade::baseline_schema_needs_changes(db);
    ASSERT_TRUE(needed.ok()) << needed.error().full();
    EXPECT_EQ(*needed, c.found == "1");
    ASSERT_TRUE(store_facade::apply_baseline_schema_locked(db, support::system_clock()).ok());
    EXPECT_EQ(scalar(db, match), c.found);
    EXPECT_EQ(scalar(db, "select value from sync_state where key = 'items_fts_trigram_v1'"), "ready");
    EXPECT_EQ(scalar(db, "select count(*) from sqlite_master where type = 'trigger'"), "3");
  }
}

TEST(AddColumnIfMissing, ComparesNamesExactlyAndNamesItsStep) {
  auto c = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  exec(*c, "create table t (Name text)");
  // Succeeds only because the column is found and the alter is skipped; running it would fail,
  // since the table already has a Name column.
  ASSERT_TRUE(store_facade::add_column_if_missing(*c, "t", "Name", "alter table t add column Name text").ok());
  // "name" differs from "Name" byte for byte, so the alter runs and SQLite refuses the duplicate.
  auto st = store_facade::add_column_if_missing(*c, "t", "name", "alter table t add column name text");
  ASSERT_FALSE(st.ok());
  // The step's label is built from the table and column as passed, hence the small n.
  EXPECT_EQ(st.error().outermost(), "add t.name");
}

}  // namespace
}  // namespace quenvale::core
