#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_test_support.hpp"
#include "core/local_migrations.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "store_test_support.hpp"
#include "support/log.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::file_bytes;
using testing::open_raw;
using testing::scalar;
using testing::TempDir;

constexpr std::string_view kChecksum = "5faf7dc7e2f69fb72eba3646610a1fee5d33cce8b17d5383700018ea16e4115a";
constexpr std::string_view kSearchChecksum = "75e5af27a16d2263139b94c7a995ac6f7afcbc66368c270b6a796a0bb8909ca0";

std::vector<std::string> rollback_snapshots(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".rollback") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Sends the log to `file` alone, so a test can read what a start wrote.
void log_only_to(const std::filesystem::path& file) {
  support::log::Config config;
  config.to_stdout = false;
  config.file = file;
  support::log::configure(config);
}

StoreHandle open_ok(const std::filesystem::path& path) {
  auto store = QuenvaleStore::open_at(path);
  EXPECT_TRUE(store.ok()) << store.error().full();
  return store.ok() ? store.value() : nullptr;
}

// Short notes of about 300 bytes each, enough pages for a check to stop in.
void capture_notes(QuenvaleStore& store, int count) {
  for (int n = 0; n < count; ++n) {
    ASSERT_TRUE(store
                    .capture_item_with_assets(fmt::format("note {} {}", n, std::string(300, 'y')), std::nullopt,
                                              std::nullopt, "t", {})
                    .ok());
  }
}

TEST(OpenStore, ANewFileIsMigratedWithoutASnapshot) {
  TempDir dir;
  const auto db = dir.path() / "data" / "nested" / "quenvale.sqlite";
  auto store = open_ok(db);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->database_path(), db);
  store.reset();

  auto c = open_raw(db);
  EXPECT_EQ(scalar(c, "pragma user_version"), "6");
  EXPECT_EQ(scalar(c, "pragma journal_mode"), "wal");
  EXPECT_EQ(scalar(c,
                   "select count(*) || '|' || group_concat(version || '|' || name || '|' || checksum) "
                   "from (select * from schema_migrations order by version)"),
            "5|1|baseline_self_healing_schema|" + std::string(kChecksum) + ",2|maintained_view_counts|" +
                local_schema_migrations()[1].checksum() + ",3|search_recency_and_short_terms|" +
                std::string(kSearchChecksum) + ",5|insights_run_versions|" + local_schema_migrations()[3].checksum() +
                ",6|insights_run_tallies|" + local_schema_migrations()[4].checksum());
  EXPECT_EQ(scalar(c, "select count(*) from space_types where is_system = 1"), "7");
  EXPECT_EQ(scalar(c, "select id from spaces"), "space_general");
  EXPECT_EQ(scalar(c, "select value from sync_state"), "ready");
  EXPECT_TRUE(rollback_snapshots(db.parent_path()).empty());

  for (const auto& folder : {dir.path() / "data", dir.path() / "data" / "nested"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(OpenStore, ReopeningKeepsTheLedgerRowAndTakesNoSnapshot) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  ASSERT_TRUE(open_ok(db));
  auto c = open_raw(db);
  exec(c, "update schema_migrations set applied_at = 'first'");
  ASSERT_TRUE(open_ok(db));
  EXPECT_EQ(scalar(c, "select count(*) || max(applied_at) || min(applied_at) from schema_migrations"), "5firstfirst");
  EXPECT_TRUE(rollback_snapshots(dir.path()).empty());
}

TEST(OpenStore, InMemoryStoreHasTheSchemaButNoPath) {
  auto store = QuenvaleStore::open_in_memory();
  ASSERT_TRUE(store.ok()) << store.error().full();
  EXPECT_FALSE(store.value()->database_path().has_value());
}

// Tables as an early version wrote them: no Space Types dates or status, no
// item Space or star, no journal sync columns.
void write_legacy_fixture(const std::filesystem::path& db, int user_version) {
  auto c = open_raw(db);
  exec(c,
       "create table space_types (id text primary key, name text not null, sort_order integer not null, "
       "is_system integer not null default 1);"
       "create table spaces (id text primary key, name text not null, normalized_name text not null unique, "
       "status text not null, is_system integer not null default 0, created_at text not null, "
       "updated_at text not null, archived_at text);"
       "create table items (id text primary key, body text not null, body_format text not null, "
       "status text not null, kind text not null, queue_id text not null, sort_key text not null, "
       "source text not null, created_at text not null, updated_at text not null, deleted_at text, "
       "purge_after text);"
       "create table op_log (id text primary key, entity_type text not null, entity_id text not null, "
       "op_type text not null, payload text not null, created_at text not null);"
       "insert into space_types values ('space_type_music', 'Music', 80, 0);"
       "insert into spaces values ('space_x', 'Work', 'work', 'active', 0, 't', 't', null);"
       "insert into items values ('item_1', 'old note', 'plain', 'inbox', 'plain', 'inbox', 'k1', 'test', "
       "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', null, null);"
       "insert into op_log values ('op_old', 'item', 'item_1', 'item.create', '{}', "
       "'2025-01-01T00:00:00+00:00');");
  exec(c, "pragma user_version = " + std::to_string(user_version));
}

TEST(OpenStore, ALegacyFileGainsColumnsAndLeavesACheckedSnapshot) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  write_legacy_fixture(db, 0);
  ASSERT_TRUE(open_ok(db));

  auto c = open_raw(db);
  EXPECT_EQ(scalar(c, "pragma user_version"), "6");
  EXPECT_EQ(scalar(c,
                   "select status || '|' || (created_at != '') || '|' || (updated_at = created_at) || '|' || "
                   "coalesce(archived_at, 'null') from space_types where id = 'space_type_music'"),
            "active|1|1|null");
  EXPECT_EQ(scalar(c, "select space_type_id from spaces where id = 'space_x'"), "space_type_other");
  EXPECT_EQ(scalar(c, "select space_id || '|' || coalesce(starred_at, 'null') from items"), "space_general|null");
  EXPECT_EQ(scalar(c, "select client_op_id || '|' || payload_version || '|' || sync_status from op_log"),
            "op_old|1|pending");
  EXPECT_EQ(scalar(c, "select checksum from schema_migrations where version = 1"), kChecksum);
  // The legacy item is searchable after the one-time rebuild.
  EXPECT_EQ(scalar(c, "select count(*) from items_fts where items_fts match '\"old\"'"), "1");

  const auto snapshots = rollback_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 1u);
  const std::regex name(R"(quenvale\.sqlite\.rollback-v0-to-v6-\d{8}T\d{6}\.\d{3}Z-)" + std::to_string(::getpid()) +
                        R"(\.sqlite)");
  EXPECT_TRUE(std::regex_match(snapshots[0], name)) << snapshots[0];
  auto snap = sqlite::Connection::open_read_only(dir.path() / snapshots[0]);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(sqlite::integrity_check(*snap).value(), "ok");
  // The snapshot is the file as it was: old schema, old rows.
  EXPECT_EQ(scalar(*snap, "select count(*) from pragma_table_info('items') where name = 'space_id'"), "0");
  EXPECT_EQ(scalar(*snap, "select body from items"), "old note");
}

TEST(OpenStore, ANegativeVersionIsMigratedAndNamedWithItsSign) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  write_legacy_fixture(db, -3);
  ASSERT_TRUE(open_ok(db));
  const auto snapshots = rollback_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(snapshots[0].find(".rollback-v-3-to-v6-"), std::string::npos) << snapshots[0];
  auto c = open_raw(db);
  EXPECT_EQ(scalar(c, "pragma user_version"), "6");
}

// A file of the previous version gains the search indexes once, with a
// snapshot of the file as it was, and its items are searchable by them.
TEST(OpenStore, AVersionTwoFileGainsTheSearchIndexes) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  ASSERT_TRUE(open_ok(db));
  {
    auto c = open_raw(db);
    exec(c,
         "drop index idx_items_updated; drop index idx_items_body_last_two; drop index idx_items_body_last; "
         "drop table items_fts_terms; delete from schema_migrations where version = 3; pragma user_version = 2;"
         "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
         "updated_at) values ('item_1', 'old note ab', 'plain', 'inbox', 'plain', 'inbox', 'space_general', 'k1', "
         "'test', 't', 't')");
  }
  auto store = open_ok(db);
  ASSERT_TRUE(store);
  auto c = open_raw(db);
  EXPECT_EQ(scalar(c, "pragma user_version"), "6");
  EXPECT_EQ(scalar(c,
                   "select count(*) from sqlite_master where name in ('idx_items_updated', "
                   "'idx_items_body_last_two', 'idx_items_body_last', 'items_fts_terms')"),
            "4");
  EXPECT_EQ(scalar(c, "select name from schema_migrations where version = 3"), "search_recency_and_short_terms");
  const auto snapshots = rollback_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(snapshots[0].find(".rollback-v2-to-v6-"), std::string::npos) << snapshots[0];
  for (const auto* query : {"ab", "b", "d a"}) {
    auto found = store->search_items(query, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(found.ok()) << found.error().full();
    ASSERT_EQ(found->size(), 1u) << query;
  }
}

TEST(OpenStore, ANewerFileIsRefusedUntouched) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  {
    auto c = open_raw(db);
    exec(c, fmt::format("create table future (x); pragma user_version = {};", kSupportedSchemaVersion + 1));
  }
  const std::string before = file_bytes(db);
  auto store = QuenvaleStore::open_at(db);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().outermost(),
            fmt::format("local database schema version {} requires a newer Quenvale version; this client supports "
                        "schema version {}",
                        kSupportedSchemaVersion + 1, kSupportedSchemaVersion));
  EXPECT_EQ(file_bytes(db), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quenvale.sqlite-wal"));
  EXPECT_TRUE(rollback_snapshots(dir.path()).empty());
}

TEST(OpenStore, ACorruptFileIsRefusedUntouched) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  std::string garbage;
  for (int i = 0; i < 256; ++i) garbage += "not a database ";
  { std::ofstream(db, std::ios::binary) << garbage; }
  auto store = QuenvaleStore::open_at(db);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().full(), "read local sqlite schema version: file is not a database");
  EXPECT_EQ(file_bytes(db), garbage);
}

TEST(OpenStore, ALockedFileIsRefusedAfterTheBusyTimeout) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto holder = open_raw(db);
  exec(holder, "create table t (x); begin exclusive; insert into t values (1);");
  auto store = QuenvaleStore::open_at(db);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().full(), "read local sqlite schema version: database is locked");
  EXPECT_EQ(store.error().kind(), support::ErrorKind::busy);
  exec(holder, "rollback");
  EXPECT_EQ(scalar(holder, "pragma user_version"), "0");
}

TEST(OpenStore, TheLedgerIsRepairedOrRefused) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string expected_error;  // empty: opens
    std::string expected_checksum;
  };
  const std::vector<Case> cases = {
      {"missing ledger", "drop table schema_migrations", "", std::string(kChecksum)},
      {"legacy checksum",
       "update schema_migrations set checksum = 'self-healing-baseline-v1', applied_at = 'old' where version = 1", "",
       std::string(kChecksum)},
      {"foreign checksum", "update schema_migrations set checksum = 'abc' where version = 1",
       "local schema migration 1 ledger mismatch: expected baseline_self_healing_schema/" + std::string(kChecksum) +
           ", found baseline_self_healing_schema/abc",
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    ASSERT_TRUE(open_ok(db));
    auto raw = open_raw(db);
    exec(raw, c.tamper);
    exec(raw, "update space_types set updated_at = 'before'");
    auto store = QuenvaleStore::open_at(db);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(store.ok()) << store.error().full();
      EXPECT_EQ(scalar(raw, "select applied_at != 'old' from schema_migrations where version = 1"), "1");
    } else {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().outermost(), c.expected_error);
      // Rolled back: the baseline's seed writes are gone too.
      EXPECT_EQ(scalar(raw, "select count(*) from space_types where updated_at != 'before'"), "0");
    }
    EXPECT_EQ(scalar(raw, "select checksum from schema_migrations where version = 1"), c.expected_checksum);
  }
}

// Opening a file in order only reads: it neither waits for another
// process's write lock nor changes a byte of the file.
TEST(OpenStore, AFileInOrderIsOpenedWithoutWriting) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->capture_item_with_assets("kept", std::nullopt, std::nullopt, "t", {}).ok());
  }
  auto holder = open_raw(db);
  exec(holder, "begin immediate");
  const std::string before = file_bytes(db) + file_bytes(dir.path() / "quenvale.sqlite-wal");

  auto store = QuenvaleStore::open_at(db);
  ASSERT_TRUE(store.ok()) << store.error().full();
  auto listed = store.value()->list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(file_bytes(db) + file_bytes(dir.path() / "quenvale.sqlite-wal"), before);
  exec(holder, "rollback");
}

// A store just opened gets ready for its first capture on a thread of its
// own, on the store's connection: whatever comes first (the store closing,
// captures from several threads, another connection holding the write lock
// all along) the file and its log change only by what the store was asked
// to write, and every capture commits whole.
TEST(OpenStore, WhatFollowsAnOpeningAtOnceMeetsOnlyTheStoresOwnWrites) {
  struct Case {
    std::string name;
    bool write_lock_held;
    int capturing_threads;
    bool pause_first;
  };
  const std::vector<Case> cases{
      {"closed at once", false, 0, false},
      {"closed a moment later", false, 0, true},
      {"closed at once while another connection holds the write lock", true, 0, false},
      {"closed a moment later while another connection holds the write lock", true, 0, true},
      {"one capture at once", false, 1, false},
      {"captures from four threads at once", false, 4, false},
      {"captures from four threads a moment later", false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto wal = dir.path() / "quenvale.sqlite-wal";
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->capture_item_with_assets("kept", std::nullopt, std::nullopt, "t", {}).ok());
    }
    std::optional<sqlite::Connection> holder;
    if (c.write_lock_held) {
      holder.emplace(open_raw(db));
      exec(*holder, "begin immediate");
    }
    const std::string before = file_bytes(db) + file_bytes(wal);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      // Not a measure of speed: it lets the warm-up run to its end first.
      if (c.pause_first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<std::future<Status>> captures;
      for (int t = 0; t < c.capturing_threads; ++t) {
        captures.push_back(std::async(std::launch::async, [&store, t] {
          Status all;
          for (int i = 0; i < 5 && all.ok(); ++i) {
            auto item =
                store->capture_item_with_assets(fmt::format("note {}-{}", t, i), std::nullopt, std::nullopt, "t", {});
            if (!item.ok()) all = std::move(item).error();
          }
          return all;
        }));
      }
      for (auto& capture : captures) {
        auto done = capture.get();
        EXPECT_TRUE(done.ok()) << done.error().full();
      }
    }
    if (c.capturing_threads == 0) {
      EXPECT_TRUE(file_bytes(db) + file_bytes(wal) == before) << "the file or its log changed";
    }
    // The last connection to close folds the log in.
    if (holder) exec(*holder, "rollback");
    holder.reset();
    auto raw = open_raw(db);
    EXPECT_EQ(scalar(raw, "pragma integrity_check"), "ok");
    EXPECT_EQ(scalar(raw, "select count(*) from items"), std::to_string(1 + 5 * c.capturing_threads));
    EXPECT_EQ(scalar(raw, "select count(*) from op_log where op_type = 'item.create'"),
              std::to_string(1 + 5 * c.capturing_threads));
    EXPECT_EQ(scalar(raw, "select count(*) from items_fts where items_fts match 'note'"),
              std::to_string(5 * c.capturing_threads));
  }
}

// The warm-up's reads each seek one place through the index they name, on
// a store as it is made: one that would scan a table, or name an index the
// schema no longer has, shows here.
TEST(OpenStore, TheWarmUpsReadsEachSeekThroughAnIndex) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->capture_item_with_assets("kept", std::nullopt, std::nullopt, "t", {}).ok());
  }
  auto raw = open_raw(db);
  for (const std::string_view sql : store_facade::capture_page_probes()) {
    SCOPED_TRACE(std::string(sql));
    auto plan = raw.prepare(fmt::format("explain query plan {}", sql));
    ASSERT_TRUE(plan.ok()) << plan.error().full();
    int steps = 0;
    for (;;) {
      auto row = plan->step();
      ASSERT_TRUE(row.ok()) << row.error().full();
      if (!*row) break;
      auto detail = plan->text(3);
      ASSERT_TRUE(detail.ok()) << detail.error().full();
      EXPECT_EQ(detail->rfind("SEARCH ", 0), 0u) << *detail;
      ++steps;
    }
    EXPECT_EQ(steps, 1);
  }
}

// Each repair still runs on a file that needs it, and only there.
TEST(OpenStore, AFileThatNeedsARepairIsRepairedOnOpening) {
  struct Case {
    std::string name;
    std::string damage;
    std::string check;  // "1" once repaired
  };
  const std::vector<Case> cases = {
      {"blank op client id", "update op_log set client_op_id = ' '",
       "select count(*) = (select count(*) from op_log where client_op_id = id) from op_log"},
      {"blank item space", "update items set space_id = ''", "select space_id = 'space_general' from items"},
      {"renamed system type", "update space_types set name = 'Trips' where id = 'space_type_travel'",
       "select name = 'Travel' from space_types where id = 'space_type_travel'"},
      {"archived system type",
       "update space_types set status = 'archived', archived_at = 'x' "
       "where id = 'space_type_other'",
       "select status = 'active' and archived_at is null from space_types where id = 'space_type_other'"},
      {"missing general space", "delete from spaces where id = 'space_general'",
       "select count(*) from spaces where id = 'space_general'"},
      {"general space of another type", "update spaces set space_type_id = 'space_type_travel'",
       "select space_type_id = 'space_type_other' from spaces where id = 'space_general'"},
      {"missing index", "drop index idx_items_queue_status_sort",
       "select count(*) from sqlite_master where name = 'idx_items_queue_status_sort'"},
      {"file from before the visible-item indexes", "drop index idx_items_visible_space_queue_sort",
       "select count(*) from sqlite_master where name = 'idx_items_visible_space_queue_sort'"},
      {"legacy token", "insert into sync_state values ('access_token', 'a')",
       "select count(*) = 0 from sync_state where key = 'access_token'"},
      {"blank type date", "update space_types set created_at = ''",
       "select count(*) = 0 from space_types where created_at = ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->capture_item_with_assets("note", std::nullopt, std::nullopt, "t", {}).ok());
    }
    auto raw = open_raw(db);
    exec(raw, c.damage);
    ASSERT_NE(scalar(raw, c.check), "1");
    ASSERT_TRUE(open_ok(db));
    EXPECT_EQ(scalar(raw, c.check), "1");
  }
}

// The orphan clean-up asks the journal only about files no
// attachment row names, and only about their own item's rows: a long unsynced
// history is not read, and one unreadable pending capture holds back only
// the clean-up of its own item's folder.
TEST(OpenStore, TheOrphanCleanUpReadsOnlyTheJournalRowsOfTheFilesItFinds) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  std::filesystem::path kept, orphan, held;
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    auto item = store->capture_item_with_assets("n", std::nullopt, std::nullopt, "t", {testing::file_draft("a.txt")});
    auto other = store->capture_item_with_assets("m", std::nullopt, std::nullopt, "t", {testing::file_draft("b.txt")});
    ASSERT_TRUE(item.ok() && other.ok());
    kept = dir.path() / item->assets.at(0).relative_path;
    held = dir.path() / other->assets.at(0).relative_path;
    orphan = kept.parent_path() / "asset_gone.txt";
    auto raw = open_raw(db);
    // The first capture is pushed; the second is pending with an unreadable
    // payload, and its attachment row is gone.
    exec(raw, fmt::format("update op_log set sync_status = 'synced' where entity_id = '{}'", item->id));
    exec(raw, fmt::format("update op_log set payload = '{{not json' where entity_id = '{}'", other->id));
    exec(raw, fmt::format("delete from item_assets where item_id = '{}'", other->id));
  }
  testing::write_file(orphan, "old");
  for (const auto& file : {kept, orphan, held}) testing::age_file(file, testing::kOld);

  auto store = open_ok(db);
  ASSERT_TRUE(store);
  store->start_background_housekeeping();
  auto swept = store->wait_for_background_housekeeping();
  ASSERT_FALSE(swept.ok());
  EXPECT_EQ(swept.error().outermost(), "decode pending sync asset payload");
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(held)) << "kept while its pending capture cannot be read";
  auto report = store->cleanup_orphaned_item_asset_files();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().outermost(), "decode pending sync asset payload");
}

// Writes zeros over one page of `table` in the file (the store and every
// connection closed, so the whole file is in the main database).
void zero_a_page_of(const std::filesystem::path& db, const std::string& table) {
  std::int64_t page = 0;
  std::int64_t size = 0;
  {
    auto raw = open_raw(db);
    page = std::stoll(scalar(raw, fmt::format("select max(pageno) from dbstat where name = '{}'", table)));
    size = std::stoll(scalar(raw, "pragma page_size"));
    exec(raw, "pragma wal_checkpoint(truncate)");
  }
  ASSERT_GT(page, 1);
  std::FILE* file = std::fopen(db.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  const std::vector<char> zeros(static_cast<std::size_t>(size), 0);
  ASSERT_EQ(std::fseek(file, static_cast<long>((page - 1) * size), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), file), zeros.size());
  ASSERT_EQ(std::fclose(file), 0);
}

// A damaged page of the file itself is found by the background check after
// opening: the window is told in words that a backup can be restored, the
// log holds what SQLite found, and neither the index check nor the orphan
// clean-up runs (rows it cannot read would make their files look orphaned).
// A read that meets the damaged page fails as damage, not as a bad row.
TEST(OpenStore, ADamagedPageOfTheFileIsReportedAfterOpening) {
  struct Case {
    std::string table;
    bool list_fails;
  };
  const std::vector<Case> cases{{"items", true}, {"op_log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto log_file = dir.path() / "quenvale.log";
    log_only_to(log_file);
    std::filesystem::path orphan;
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      auto item = store->capture_item_with_assets("n", std::nullopt, std::nullopt, "t", {testing::file_draft("a.txt")});
      ASSERT_TRUE(item.ok()) << item.error().full();
      orphan = dir.path() / item->assets.at(0).relative_path;
      orphan = orphan.parent_path() / "asset_gone.txt";
      auto raw = open_raw(db);
      // Enough rows for every table to fill pages of its own beyond the first.
      exec(raw, "begin");
      for (int n = 0; n < 400; ++n) {
        exec(raw, fmt::format("insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                              "source, created_at, updated_at) values ('item_{0:04}', 'milk note {0} {1}', 'plain', "
                              "'inbox', 'plain', 'inbox', 'space_general', 'k{0:04}', 't', 't', 't')",
                              n, std::string(200, 'x')));
        exec(raw, fmt::format("insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, "
                              "client_op_id, payload_version, sync_status) values ('op_{0:04}', 'item', "
                              "'item_{0:04}', 'item.update_body', '{{\"body\":\"{1}\"}}', 't', 'op_{0:04}', 6, "
                              "'synced')",
                              n, std::string(200, 'y')));
        exec(raw, fmt::format("insert into schema_migrations (version, name, checksum, applied_at) values "
                              "({}, 'old_{}', '{}', 't')",
                              100 + n, n, std::string(200, 'z')));
      }
      exec(raw, "commit");
    }
    testing::write_file(orphan, "old");
    testing::age_file(orphan, testing::kOld);
    zero_a_page_of(db, c.table);

    auto store = open_ok(db);
    ASSERT_TRUE(store);
    std::vector<std::string> notices;
    QuenvaleStore::HousekeepingHooks hooks;
    hooks.on_damaged = [&](std::string_view notice) { notices.emplace_back(notice); };
    store->start_background_housekeeping(std::move(hooks));
    auto swept = store->wait_for_background_housekeeping();
    ASSERT_FALSE(swept.ok());
    EXPECT_EQ(swept.error().outermost(), kDatabaseDamaged);
    EXPECT_EQ(notices, std::vector<std::string>{std::string(kDatabaseDamagedNotice)});
    EXPECT_TRUE(std::filesystem::exists(orphan)) << "the clean-up did not run";
    support::log::flush();
    const auto log = file_bytes(log_file);
    EXPECT_NE(log.find("database file is damaged; quick_check found"), std::string::npos) << log;

    auto listed = store->list_items_page("inbox", std::nullopt, std::nullopt, 500, std::nullopt);
    EXPECT_EQ(!listed.ok(), c.list_fails);
    if (!listed.ok()) {
      EXPECT_EQ(listed.error().kind(), support::ErrorKind::damaged) << listed.error().full();
    }
  }
  support::log::configure(support::log::Config{});
}

// Once the background checks found the file in order they are not repeated
// while it stays as it was, and run again once it changed: a page damaged
// since is found, and a copy put in its place (the same bytes and times,
// another file) is checked again.
TEST(OpenStore, TheBackgroundChecksRunAgainOnlyOnceTheFileChanged) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
    bool damaged;
  };
  const std::vector<Case> cases{
      {"a page of the items zeroed", [](const std::filesystem::path& db) { zero_a_page_of(db, "items"); }, true},
      {"the file replaced by a copy of itself",
       [](const std::filesystem::path& db) {
         struct stat st {};
         ASSERT_EQ(::stat(db.c_str(), &st), 0);
         const auto copy = db.string() + ".copy";
         std::filesystem::copy_file(db, copy);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         std::filesystem::rename(copy, db);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto log_file = dir.path() / "quenvale.log";
    log_only_to(log_file);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      auto raw = open_raw(db);
      exec(raw, "begin");
      for (int n = 0; n < 400; ++n) {
        exec(raw, fmt::format("insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                              "source, created_at, updated_at) values ('item_{0:04}', 'note {0} {1}', 'plain', "
                              "'inbox', 'plain', 'inbox', 'space_general', 'k{0:04}', 't', 't', 't')",
                              n, std::string(200, 'x')));
      }
      exec(raw, "commit");
    }
    {
      auto raw = open_raw(db);
      exec(raw, "pragma wal_checkpoint(truncate)");
    }
    // Last written an hour ago, as a store opened again the next day is.
    testing::age_file(db, testing::kOld);

    struct Run {
      bool skipped = false;
      bool damaged = false;
    };
    std::size_t skips_logged = 0;
    auto run = [&] {
      Run outcome;
      auto store = open_ok(db);
      EXPECT_TRUE(store);
      if (!store) return outcome;
      QuenvaleStore::HousekeepingHooks hooks;
      hooks.on_damaged = [&](std::string_view) { outcome.damaged = true; };
      store->start_background_housekeeping(std::move(hooks));
      auto swept = store->wait_for_background_housekeeping();
      EXPECT_EQ(swept.ok(), !outcome.damaged) << (swept.ok() ? "" : swept.error().full());
      store.reset();
      support::log::flush();
      const auto log = file_bytes(log_file);
      std::size_t skips = 0;
      for (auto at = log.find("database checks skipped"); at != std::string::npos;
           at = log.find("database checks skipped", at + 1)) {
        ++skips;
      }
      outcome.skipped = skips > skips_logged;
      skips_logged = skips;
      return outcome;
    };
    const auto first = run();
    EXPECT_FALSE(first.skipped);
    EXPECT_FALSE(first.damaged);
    const auto again = run();
    EXPECT_TRUE(again.skipped) << "an unchanged file is checked whole again";
    EXPECT_FALSE(again.damaged);

    c.change(db);
    const auto changed = run();
    EXPECT_FALSE(changed.skipped);
    EXPECT_EQ(changed.damaged, c.damaged);
    // Checked whole again, the file in order is remembered anew.
    if (!c.damaged) {
      EXPECT_TRUE(run().skipped);
    }
  }
  support::log::configure(support::log::Config{});
}

// The program ends without closing its store, so the log it wrote stays
// beside the file, its frames copied into the file by the store's
// checkpoints or still only in the log. A start after a capture checks the
// file again; once the checks found it in order, a start that finds it as it
// was, the log adding nothing to it, skips them.
TEST(OpenStore, TheChecksAreSkippedBesideALogTheProgramLeft) {
  struct Case {
    std::string name;
    bool copied_back;
  };
  const std::vector<Case> cases{{"frames copied into the file", true}, {"frames only in the log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto log_file = dir.path() / "quenvale.log";
    log_only_to(log_file);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(
            store->capture_item_with_assets(fmt::format("note {}", n), std::nullopt, std::nullopt, "t", {}).ok());
      }
    }
    testing::age_file(db, testing::kOld);

    std::size_t skips_logged = 0;
    // One start of the program: the checks waited for, then maybe a
    // capture, then an end that leaves the log as it is.
    auto start = [&](bool capture) {
      auto outliving = open_raw(db);
      exec(outliving, "select count(*) from sqlite_master");
      EXPECT_EQ(sqlite3_db_config(outliving.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
      {
        auto store = open_ok(db);
        EXPECT_TRUE(store);
        if (!store) return false;
        store->start_background_housekeeping();
        auto swept = store->wait_for_background_housekeeping();
        EXPECT_TRUE(swept.ok()) << swept.error().full();
        if (capture) {
          EXPECT_TRUE(store->capture_item_with_assets("late note", std::nullopt, std::nullopt, "t", {}).ok());
        }
      }
      // The store's checkpoints copy what a session wrote into the file.
      if (c.copied_back && capture) exec(outliving, "pragma wal_checkpoint(passive)");
      support::log::flush();
      const auto log = file_bytes(log_file);
      std::size_t skips = 0;
      for (auto at = log.find("database checks skipped"); at != std::string::npos;
           at = log.find("database checks skipped", at + 1)) {
        ++skips;
      }
      const bool skipped = skips > skips_logged;
      skips_logged = skips;
      return skipped;
    };
    EXPECT_FALSE(start(true));
    EXPECT_GT(std::filesystem::file_size(db.string() + "-wal"), 0u) << "the log is left as the program leaves it";
    EXPECT_FALSE(start(false)) << "a file changed by a capture is not checked again";
    // The file's last change and the record written within one clock tick
    // drop the record: at most one start more checks again.
    (void)start(false);
    EXPECT_TRUE(start(false)) << "an unchanged file beside the log left is checked whole again";
    EXPECT_TRUE(start(true));
    EXPECT_FALSE(start(false)) << "a capture left in the log is not checked";
  }
  support::log::configure(support::log::Config{});
}

// A closed store leaves its log as the program's end does, frames and all:
// the next opening reads them back, and its first capture (after the
// background checks, which no longer fold the log in) appends to that log
// instead of writing it anew, which would sync its header and its folder.
// A restore over the live file and the log's recovery after that still
// leave exactly what was committed last.
TEST(OpenStore, TheFirstCaptureAfterAnOpeningAppendsToTheLogTheLastSessionLeft) {
  struct Case {
    std::string name;
    bool checks_first;
    bool restore;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases{
      {"opened again", false, false, {"first", "kept", "second"}},
      {"opened again, its checks run first", true, false, {"first", "kept", "second"}},
      {"opened again, then restored from a copy", false, true, {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto wal = db.string() + "-wal";
    const auto copy = dir.path() / "copy.sqlite";
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->capture_item_with_assets("first", std::nullopt, std::nullopt, "t", {}).ok());
      ASSERT_TRUE(store->snapshot_database_to(copy).ok());
      ASSERT_TRUE(store->capture_item_with_assets("kept", std::nullopt, std::nullopt, "t", {}).ok());
    }
    ASSERT_GT(std::filesystem::file_size(wal), 32u) << "the log's frames stay after the store closed";
    struct stat left {};
    ASSERT_EQ(::stat(wal.c_str(), &left), 0);
    const std::string header = file_bytes(wal).substr(0, 32);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      if (c.checks_first) {
        store->start_background_housekeeping();
        auto swept = store->wait_for_background_housekeeping();
        ASSERT_TRUE(swept.ok()) << swept.error().full();
      }
      ASSERT_TRUE(store->capture_item_with_assets("second", std::nullopt, std::nullopt, "t", {}).ok());
      struct stat after {};
      ASSERT_EQ(::stat(wal.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, left.st_ino) << "the log was made anew";
      EXPECT_EQ(file_bytes(wal).substr(0, 32), header) << "the log started over";
      if (c.restore) {
        auto restored = store->restore_database_from_snapshot(copy);
        ASSERT_TRUE(restored.ok()) << restored.error().full();
      }
    }
    // Read as another program would, recovering the log itself.
    {
      auto raw = open_raw(db);
      EXPECT_EQ(scalar(raw, "pragma integrity_check"), "ok");
      EXPECT_EQ(scalar(raw, "select group_concat(body, ',') from (select body from items order by body)"),
                fmt::format("{}", fmt::join(c.bodies, ",")));
    }
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    auto listed = store->list_items("inbox", std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().full();
    EXPECT_EQ(listed->size(), c.bodies.size());
  }
}

// FTS5's integrity-check holds the write lock, so it stops for every call of
// the store; on a store in use it is stopped many times over, and it starts
// again each time the store is left alone until it has run to its end, which
// the next start then remembers.
TEST(OpenStore, TheIndexCheckStartsAgainUntilItHasRunWhole) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  const auto log_file = dir.path() / "quenvale.log";
  log_only_to(log_file);
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    ASSERT_NO_FATAL_FAILURE(capture_notes(*store, 300));
  }
  // Last written an hour ago, so the record written after the checks stays.
  testing::age_file(db, testing::kOld);
  testing::age_file(db.string() + "-wal", testing::kOld);

  constexpr int kStops = 50;
  int asked = 0;
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    QuenvaleStore::HousekeepingHooks hooks;
    hooks.interrupt_index_check = [&] { return ++asked <= kStops; };
    hooks.index_check_quiet = std::chrono::milliseconds(1);
    store->start_background_housekeeping(std::move(hooks));
    auto swept = store->wait_for_background_housekeeping();
    ASSERT_TRUE(swept.ok()) << swept.error().full();
  }
  EXPECT_GT(asked, kStops + 1) << "the last start ran on to the check's end";
  {
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    store->start_background_housekeeping();
    ASSERT_TRUE(store->wait_for_background_housekeeping().ok());
  }
  support::log::flush();
  const auto log = file_bytes(log_file);
  EXPECT_EQ(log.find("search index check after profile open failed"), std::string::npos) << log;
  EXPECT_NE(log.find("database checks skipped"), std::string::npos) << "the whole check was not remembered\n" << log;
  support::log::configure(support::log::Config{});
}

// The database check reads one table (with its indexes) at a time: after
// any call of the store it waits for the store to be left alone and goes on
// with the next table, so each table is read once however often the store is
// called, a damaged page in a table read after a pause is still found, and a
// whole run over the file as it was is remembered by the next start.
TEST(OpenStore, TheDatabaseCheckGivesWayBetweenTablesAndGoesOnWhereItStopped) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a page of op_log zeroed" : "whole");
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto log_file = dir.path() / "quenvale.log";
    log_only_to(log_file);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      ASSERT_NO_FATAL_FAILURE(capture_notes(*store, 300));
    }
    if (damaged) zero_a_page_of(db, "op_log");
    testing::age_file(db, testing::kOld);
    if (std::filesystem::exists(db.string() + "-wal")) testing::age_file(db.string() + "-wal", testing::kOld);

    std::vector<std::string> checked;
    std::vector<std::string> waited_before;
    for (int start = 0; start < 2; ++start) {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      QuenvaleStore::HousekeepingHooks hooks;
      hooks.before_page_check = [&, &store = *store](std::string_view table) {
        checked.emplace_back(table);
        EXPECT_TRUE(store.get_capture_preferences().ok());
      };
      hooks.page_check_gave_way = [&](std::string_view table) { waited_before.emplace_back(table); };
      hooks.page_check_quiet = std::chrono::milliseconds(1);
      store->start_background_housekeeping(std::move(hooks));
      auto swept = store->wait_for_background_housekeeping();
      if (damaged) {
        ASSERT_FALSE(swept.ok());
        EXPECT_EQ(swept.error().outermost(), kDatabaseDamaged);
      } else {
        ASSERT_TRUE(swept.ok()) << swept.error().full();
      }
      if (start == 0) {
        auto raw = open_raw(db);
        const auto tables = scalar(raw,
                                   "select group_concat(name, ',') from (select name from sqlite_schema where type = "
                                   "'table' and rootpage > 0 order by rootpage)");
        // A table whose page cannot be read ends the check there.
        const auto expected = "sqlite_schema," + (damaged ? tables.substr(0, tables.find(",op_log,") + 7) : tables);
        EXPECT_EQ(fmt::format("{}", fmt::join(checked, ",")), expected);
        EXPECT_EQ(waited_before, std::vector<std::string>(checked.begin() + 1, checked.end()));
        checked.clear();
      }
    }
    support::log::flush();
    const auto log = file_bytes(log_file);
    if (damaged) {
      EXPECT_NE(log.find("database file is damaged; quick_check found"), std::string::npos) << log;
      EXPECT_FALSE(checked.empty()) << "a damaged file is checked at every start";
    } else {
      EXPECT_NE(log.find("database checks skipped"), std::string::npos) << log;
      EXPECT_TRUE(checked.empty()) << "the second start checked again";
    }
  }
  support::log::configure(support::log::Config{});
}

// The database check reads each table in one statement on a reading
// connection of its own, which cannot pause: held with its snapshot open, it
// must let every capture commit, a commit that checkpoints the log included.
TEST(OpenStore, CapturesCommitWhileTheDatabaseCheckIsInsideItsWalk) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto store = open_ok(db);
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(capture_notes(*store, 200));
  auto checking = sqlite::Connection::open_reader(db);
  ASSERT_TRUE(checking.ok()) << checking.error().full();
  std::promise<void> inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool held = false;
  auto checked = std::async(std::launch::async, [&] {
    sqlite::StatementYield hold(*checking, [&] {
      if (!held) {
        held = true;
        inside.set_value();
        released.wait();
      }
      return false;
    });
    auto snapshot = sqlite::Transaction::begin(*checking, sqlite::TransactionBehavior::deferred);
    if (!snapshot.ok()) return Result<std::vector<std::string>>(std::move(snapshot).error());
    return sqlite::quick_check(*checking);
  });
  inside.get_future().wait();
  // Bodies of 1 MiB, each also in its pending journal row: the log passes
  // the size at which a commit checkpoints it itself.
  const std::string large(1 << 20, 'x');
  for (int n = 0; n < 20; ++n) {
    auto captured = store->capture_item_with_assets(large, std::nullopt, std::nullopt, "t", {});
    EXPECT_TRUE(captured.ok()) << captured.error().full();
  }
  EXPECT_GT(std::filesystem::file_size(db.string() + "-wal"), 8000u * 4096u);
  release.set_value();
  auto rows = checked.get();
  ASSERT_TRUE(rows.ok()) << rows.error().full();
  EXPECT_EQ(*rows, std::vector<std::string>{"ok"});
  auto counts = store->count_items(std::nullopt, std::nullopt);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->inbox, 220);
}

// A page of the ledger zeroed (its only one, or a leaf of a long one): the
// schema itself still reads, so the ledger is made again from the schema's
// version, as a missing one is, and the store opens with every item.
TEST(OpenStore, ADamagedLedgerIsRebuiltAndTheStoreOpens) {
  for (const int extra_rows : {0, 400}) {
    SCOPED_TRACE(extra_rows);
    TempDir dir;
    const auto db = dir.path() / "quenvale.sqlite";
    const auto log_file = dir.path() / "quenvale.log";
    log_only_to(log_file);
    {
      auto store = open_ok(db);
      ASSERT_TRUE(store);
      for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(
            store->capture_item_with_assets(fmt::format("note {}", n), std::nullopt, std::nullopt, "t", {}).ok());
      }
      auto raw = open_raw(db);
      exec(raw, "begin");
      for (int n = 0; n < extra_rows; ++n) {
        exec(raw, fmt::format("insert into schema_migrations (version, name, checksum, applied_at) values "
                              "({}, 'old_{}', '{}', 't')",
                              100 + n, n, std::string(200, 'z')));
      }
      exec(raw, "commit");
    }
    zero_a_page_of(db, "schema_migrations");

    auto store = open_ok(db);
    ASSERT_TRUE(store);
    auto listed = store->list_items("inbox", std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().full();
    EXPECT_EQ(listed->size(), 50u);
    std::string ledger;
    for (const auto& migration : local_schema_migrations()) {
      ledger +=
          fmt::format("{}{}|{}|{}", ledger.empty() ? "" : ",", migration.version, migration.name, migration.checksum());
    }
    {
      auto raw = open_raw(db);
      EXPECT_EQ(scalar(raw,
                       "select group_concat(version || '|' || name || '|' || checksum, ',') from "
                       "(select * from schema_migrations order by version)"),
                ledger);
      EXPECT_EQ(scalar(raw, "pragma quick_check"), "ok");
    }
    support::log::flush();
    EXPECT_NE(file_bytes(log_file).find("local schema migration ledger was damaged"), std::string::npos);
    support::log::configure(support::log::Config{});
    store.reset();
    // Opened again, the file is in order.
    EXPECT_TRUE(open_ok(db));
  }
}

// The background checks read on connections of their own: a list asked while
// the search index's counts are taken answers without waiting for them.
TEST(OpenStore, AListDoesNotWaitForTheBackgroundChecks) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto store = open_ok(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->capture_item_with_assets("milk", std::nullopt, std::nullopt, "t", {}).ok());
  std::optional<bool> answered_during_check;
  std::future<Result<ItemPage>> listed;
  QuenvaleStore::HousekeepingHooks hooks;
  hooks.during_index_check = [&] {
    listed = std::async(std::launch::async,
                        [&] { return store->list_items_page("inbox", std::nullopt, std::nullopt, 10, std::nullopt); });
    // Not a measure of speed: a list queued behind the check would never answer here.
    answered_during_check = listed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  store->start_background_housekeeping(std::move(hooks));
  ASSERT_TRUE(store->wait_for_background_housekeeping().ok());
  EXPECT_EQ(answered_during_check, std::optional<bool>(true));
  ASSERT_TRUE(listed.valid());
  auto page = listed.get();
  ASSERT_TRUE(page.ok()) << page.error().full();
  EXPECT_EQ(page->items.size(), 1u);
}

// Lists and searches read on a connection of their own, each in a snapshot
// that ends with the read: what another connection committed since the last
// read is seen, and a write transaction still open elsewhere neither holds a
// read up nor shows through it.
TEST(OpenStore, ReadsSeeWhatWasCommittedSinceTheLastRead) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto reader = open_ok(db);
  auto writer = open_ok(db);
  ASSERT_TRUE(reader && writer);
  auto inbox_bodies = [&] {
    std::vector<std::string> bodies;
    auto items = reader->list_items("inbox", std::nullopt);
    EXPECT_TRUE(items.ok()) << items.error().full();
    if (items.ok()) {
      for (const auto& item : *items) bodies.push_back(item.body);
    }
    return bodies;
  };
  EXPECT_TRUE(inbox_bodies().empty());
  ASSERT_TRUE(writer->capture_item_with_assets("first note", std::nullopt, std::nullopt, "t", {}).ok());
  EXPECT_EQ(inbox_bodies(), std::vector<std::string>{"first note"});

  auto raw = open_raw(db);
  exec(raw, "begin immediate");
  exec(raw, "update items set body = 'uncommitted'");
  EXPECT_EQ(inbox_bodies(), std::vector<std::string>{"first note"});
  auto found = reader->search_items("first", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(found.ok()) << found.error().full();
  EXPECT_EQ(found->size(), 1U);
  exec(raw, "rollback");

  ASSERT_TRUE(reader->capture_item_with_assets("second note", std::nullopt, std::nullopt, "t", {}).ok());
  EXPECT_EQ(inbox_bodies().size(), 2U);
}

TEST(OpenStore, AnEmptyPathIsRefused) {
  auto store = QuenvaleStore::open_at("");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().outermost(), "database path cannot be empty");
}

// Captures one after another must not grow the write-ahead log without end
// (3,000 of them made a log of 120 MB and more): the log starts over only
// when a write begins on a log folded in whole.
TEST(OpenStore, TheLogStaysBoundedWhileCapturesRunBackToBack) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto opened = QuenvaleStore::open_at(db, support::system_clock());
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  auto store = std::move(opened).value();
  std::uintmax_t largest = 0;
  for (int n = 0; n < 3000; ++n) {
    auto item = store->capture_item_with_assets(fmt::format("note {} about milk and tea", n), std::nullopt,
                                                std::nullopt, "test", {});
    ASSERT_TRUE(item.ok()) << item.error().full();
    if (n % 100 == 0) {
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(db.string() + "-wal", ec));
    }
  }
  EXPECT_LT(largest, 64u << 20);
}

// A checkpoint that a long read held back is tried again once the store is
// idle: the file holds every page without a further commit.
TEST(OpenStore, ALogAReadHeldBackIsFoldedInOnceIdle) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto opened = QuenvaleStore::open_at(db, support::system_clock());
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  auto store = std::move(opened).value();
  auto reader = open_raw(db);
  exec(reader, "begin");
  scalar(reader, "select count(*) from items");
  const std::string body(3000, 'x');
  for (int n = 0; n < 600; ++n) {
    ASSERT_TRUE(
        store->capture_item_with_assets(fmt::format("{} {}", n, body), std::nullopt, std::nullopt, "test", {}).ok());
  }
  exec(reader, "commit");
  const auto pages = std::stoll(scalar(reader, "pragma page_count"));
  const auto page_size = std::stoll(scalar(reader, "pragma page_size"));
  const auto wanted = static_cast<std::uintmax_t>(pages * page_size);
  for (int waited = 0; waited < 300 && std::filesystem::file_size(db) < wanted; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(std::filesystem::file_size(db), wanted);
}

}  // namespace
}  // namespace quenvale::core
