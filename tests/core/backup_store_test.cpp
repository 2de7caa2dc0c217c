/*
 * Checks the whole-store operations behind backups: replacing all content with backup data,
 * copying the database to a file, exporting with lists, and restoring from a copy. The tests act
 * through store_ and mostly check with plain SQL through raw_, so the stored rows are judged and
 * not only the store's own answers. Tests of refused calls take dump() beforehand and compare it
 * afterwards, since a failed replace or restore must leave the earlier content in place. Several
 * tests write or search again at the end, because the store must stay usable after its content was
 * swapped.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "assets/asset_test_support.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::scalar;

// The static builders only fill records in memory; nothing reaches the database until a test puts
// them in a BackupArchiveData and hands that to the replace.
class BackupStore : public testing::StoreFixture {
 protected:
  // Gives one value as text, so a query over several rows has to fold them into one string first,
  // as the group_concat calls below do.
  std::string sql(const std::string& q) { return scalar(*raw_, q); }

  // Every user table as text, to see that a failed call changed nothing.
  std::string dump() {
    std::string out;
    for (const char* table : {"items", "item_assets", "spaces", "space_types", "op_log"}) {
      // Each row becomes "id:time", so a row added, removed or restamped changes the text. op_log
      // and item_assets are read by created_at and the others by updated_at; the shared alias lets
      // one outer query serve both. The inner order by id keeps two dumps of the same rows equal.
      out += sql(std::string("select group_concat(id || ':' || updated, '|') from (select id, ") +
                 (std::string(table) == "op_log" || std::string(table) == "item_assets" ? "created_at" : "updated_at") +
                 " as updated from " + table + " order by id)");
      out += "\n";
    }
    // The sync state is compared by value as well as key, so a changed flag shows even when no row
    // was added.
    out += sql("select group_concat(key || '=' || value, '|') from (select * from sync_state order by key)");
    return out;
  }

  static SpaceType custom_type(std::string id, std::string name) {
    SpaceType t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.sort_order = 100;
    t.created_at = "c";
    t.updated_at = "u";
    return t;
  }

  // The type defaults to the built-in "other" one, so a test names a type only where the link to
  // it matters.
  static Space space(std::string id, std::string name, std::string type_id = std::string(kOtherSpaceTypeId)) {
    Space s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.space_type_id = std::move(type_id);
    s.created_at = "c";
    s.updated_at = "u";
    return s;
  }

  static ConsumableItem backup_item(std::string id, std::string space_id = "space_general") {
    ConsumableItem item;
    item.id = std::move(id);
    item.body = "from backup";
    item.body_format = "plain";
    item.space_id = std::move(space_id);
    // Built from item.id because the parameter was moved from above. All backup items share one
    // creation time, so the id is what makes the keys differ: "item_1" gives
    // "2026-01-01T00:00:00+00:00:item_1".
    item.sort_key = "2026-01-01T00:00:00+00:00:" + item.id;
    item.source = "backup";
    item.created_at = "2026-01-01T00:00:00+00:00";
    item.updated_at = item.created_at;
    return item;
  }
};

TEST_F(BackupStore, ReplaceDisconnectsSyncAndKeepsOnlyTheBackupsRows) {
  // Local content that the replace has to remove: the count of custom types below is 1 only if
  // this one is gone and the backup's one is in.
  ASSERT_TRUE(store_->create_space_type("Old custom").ok());
  ASSERT_TRUE(store_->capture_item_with_assets("local", std::nullopt, std::nullopt, "t", {}).ok());
  // A clash settled earlier: the replace must not keep its history.
  testing::exec(*raw_,
                "insert into sync_history (id, entity_type, entity_id, field_name, old_value,"
                " replaced_by_client_op_id, server_seq, created_at, expires_at)"
                " values ('h1', 'space', 'space_x', 'name', 'Work', 'op_1', 7, 'c', 'e')");
  ASSERT_EQ(sql("select count(*) from sync_history"), "1");

  BackupArchiveData data;
  data.space_types.push_back(custom_type("space_type_custom", "Custom"));
  // The blanks and the capital umlaut test the normalized name, which is worked out on import: "
  // Ärzte " must be stored as "ärzte", trimmed and lower-cased beyond ASCII.
  data.spaces.push_back(space("space_a", " Ärzte ", "space_type_custom"));
  // Its type is in neither the backup nor the store. The Space must still be imported, moved to
  // space_type_other, and not fail the whole replace.
  data.spaces.push_back(space("space_b", "Orphan", "space_type_gone"));
  data.spaces.back().status = SpaceStatus::archived;
  data.spaces.back().archived_at = "a";
  ConsumableItem item = backup_item("item_b1", "space_a");
  ItemAsset asset;
  asset.id = "asset_b1";
  asset.item_id = "item_b1";
  asset.kind = "file";
  asset.mime_type = "text/plain";
  asset.filename = "n.txt";
  asset.relative_path = "assets/items/item_b1/asset_b1.txt";
  asset.size_bytes = 1;
  asset.sha256 = "x";
  asset.created_at = "c";
  item.assets.push_back(asset);
  data.items.push_back(item);

  auto replaced = store_->replace_with_backup_data(data);
  ASSERT_TRUE(replaced.ok()) << replaced.error().full();
  // Neither the earlier local capture nor the imported rows may leave an operation in the log.
  EXPECT_EQ(sql("select count(*) from op_log"), "0");
  EXPECT_EQ(sql("select count(*) from sync_history"), "0");
  // The whole table is compared, so an unexpected key fails too; a "message" row would appear
  // between "enabled" and "paused".
  EXPECT_EQ(sql("select group_concat(key || '=' || value, ';') from (select * from sync_state order by key)"),
            "enabled=false;paused=true;republish_reason=;signed_in=false;state=signed_out")
      << "a device never signed in is not told of a disconnect";
  EXPECT_EQ(sql("select count(*) from space_types where is_system = 0"), "1");
  EXPECT_EQ(sql("select normalized_name from spaces where id = 'space_a'"), "ärzte");
  EXPECT_EQ(sql("select space_type_id from spaces where id = 'space_b'"), "space_type_other");
  EXPECT_EQ(sql("select name from spaces where id = 'space_general'"), "General") << "re-created";
  EXPECT_EQ(sql("select group_concat(id) from items"), "item_b1");
  EXPECT_EQ(sql("select relative_path from item_assets"), "assets/items/item_b1/asset_b1.txt");
  // A capture that names no Space still needs one to land in, which is why General has to exist
  // although this backup did not contain it.
  EXPECT_TRUE(store_->capture_item_with_assets("after", std::nullopt, std::nullopt, "t", {}).ok());
}

TEST_F(BackupStore, ReplaceTellsASignedInDeviceThatItWasSignedOut) {
  SyncSession session;
  session.user_id = "user-1";
  session.access_token = "token";
  ASSERT_TRUE(store_->save_sync_session(session).ok());
  // A backup without any rows is valid input, and here it isolates the effect on the sync state.
  auto replaced = store_->replace_with_backup_data(BackupArchiveData{});
  ASSERT_TRUE(replaced.ok()) << replaced.error().full();
  EXPECT_EQ(sql("select value from sync_state where key = 'message'"),
            "Cloud Sync was disconnected after backup import.");
  EXPECT_EQ(sql("select value from sync_state where key = 'signed_in'"), "false");
}

TEST_F(BackupStore, FailedReplaceLeavesEverythingAsItWas) {
  ASSERT_TRUE(store_->capture_item_with_assets("local", std::nullopt, std::nullopt, "t", {}).ok());
  const std::string before = dump();

  BackupArchiveData repeated;
  // item_1 comes first and third with a distinct item between, so the list is sound until its last
  // entry and the failure has to undo the replace as a whole.
  repeated.items = {backup_item("item_1"), backup_item("item_2"), backup_item("item_1")};
  auto r = store_->replace_with_backup_data(repeated);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "import backup item");

  BackupArchiveData clash;
  clash.spaces.push_back(space("space_x", "Same"));
  // The ids differ and the names differ only in case, so the clash is between normalized names.
  clash.spaces.push_back(space("space_y", "same"));
  EXPECT_EQ(store_->replace_with_backup_data(clash).error().outermost(), "import backup space");
  // One comparison after both failed calls: neither may have left a trace.
  EXPECT_EQ(dump(), before);
}

// The index is filled in one rebuild at the end of the replace: it must
// hold every restored body and none of the old ones, and later writes go
// through its triggers again with FTS5's defaults.
TEST_F(BackupStore, ReplaceRebuildsTheSearchIndexWholeAndLeavesItsDefaults) {
  ASSERT_TRUE(store_->capture_item_with_assets("local walnut", std::nullopt, std::nullopt, "t", {}).ok());
  BackupArchiveData data;
  for (const char* id : {"item_a", "item_b", "item_c"}) {
    data.items.push_back(backup_item(id));
    // id[5] is the last letter, so item_a gets "restored item_a " and 200,000 times 'a'. The id
    // makes each body findable on its own, and the three together give the rebuild some 600 kB to
    // index.
    data.items.back().body = std::string("restored ") + id + " " + std::string(200'000, id[5]);
  }
  ASSERT_TRUE(store_->replace_with_backup_data(data).ok());
  for (const char* id : {"item_a", "item_b", "item_c"}) {
    auto found = store_->search_items(std::string("restored ") + id, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(found.ok()) << found.error().full();
    ASSERT_EQ(found->size(), 1U) << id;
    EXPECT_EQ(found->front().id, id);
  }
  EXPECT_TRUE(store_->search_items("walnut", std::nullopt, std::nullopt, 0)->empty()) << "the old rows left the index";
  // FTS5 keeps a row here only for an option that was set. The query passes if there is no
  // hashsize row or if it holds the default again; a value raised for the rebuild and left behind
  // would fail.
  EXPECT_EQ(sql("select ifnull((select v from items_fts_config where k = 'hashsize'), 1048576)"), "1048576");
  // With rank 1, FTS5 also compares the index with the content table and raises an SQL error where
  // they differ.
  testing::exec(*raw_, "insert into items_fts(items_fts, rank) values ('integrity-check', 1)");
  ASSERT_TRUE(store_->capture_item_with_assets("after pecan", std::nullopt, std::nullopt, "t", {}).ok());
  EXPECT_EQ(store_->search_items("pecan", std::nullopt, std::nullopt, 0)->size(), 1U);
}

TEST_F(BackupStore, SnapshotCreatesFoldersReplacesFilesAndRefusesFolders) {
  ASSERT_TRUE(store_->capture_item_with_assets("copied", std::nullopt, std::nullopt, "t", {}).ok());
  // Neither a nor a/b exists yet, so the call has to create both.
  const auto nested = dir_.path() / "a/b/copy.sqlite";
  ASSERT_TRUE(store_->snapshot_database_to(nested).ok());
  // The old file is no database, so the copy must replace it and cannot be written into it.
  testing::write_file(dir_.path() / "existing.sqlite", "not a database");
  ASSERT_TRUE(store_->snapshot_database_to(dir_.path() / "existing.sqlite").ok());
  for (const auto& path : {nested, dir_.path() / "existing.sqlite"}) {
    auto copy = testing::open_raw(path);
    EXPECT_EQ(scalar(copy, "select body from items"), "copied");
    EXPECT_EQ(scalar(copy, "pragma integrity_check"), "ok");
  }
  std::filesystem::create_directories(dir_.path() / "folder");
  auto r = store_->snapshot_database_to(dir_.path() / "folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "replace " + (dir_.path() / "folder").string());
}

TEST_F(BackupStore, ExportReadsItsListsFromTheCopy) {
  auto type = store_->create_space_type("Archived type");
  ASSERT_TRUE(type.ok());
  ASSERT_TRUE(store_->archive_space_type(type->id, kOtherSpaceTypeId).ok());
  auto a = store_->capture_item_with_assets("a", std::nullopt, std::nullopt, "t", {testing::file_draft("x.txt")});
  auto b = store_->capture_item_with_assets("b", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(a.ok() && b.ok());

  // The work folder is not there beforehand either.
  auto lists = store_->export_backup_snapshot_to(dir_.path() / "work/export.sqlite");
  ASSERT_TRUE(lists.ok()) << lists.error().full();
  ASSERT_EQ(lists->items.size(), 2u);
  EXPECT_EQ(lists->items[0].id, a->id);
  EXPECT_EQ(lists->items[0].assets, a->assets);
  // Archived types belong in the export too, or a later import would lose them. The list also
  // holds other types, so this one is searched for.
  EXPECT_TRUE(std::any_of(lists->space_types.begin(), lists->space_types.end(),
                          [&](const SpaceType& t) { return t.id == type->id && t.status == SpaceStatus::archived; }));
}

TEST_F(BackupStore, RestoreBringsBackTheRollbackCopy) {
  ASSERT_TRUE(store_->capture_item_with_assets("before", std::nullopt, std::nullopt, "t", {}).ok());
  const auto rollback = dir_.path() / "rollback.sqlite";
  ASSERT_TRUE(store_->snapshot_database_to(rollback).ok());
  // Empties the store, so that the note found after the restore can only have come from the copy.
  ASSERT_TRUE(store_->replace_with_backup_data({}).ok());
  EXPECT_EQ(sql("select count(*) from items"), "0");

  auto restored = store_->restore_database_from_snapshot(rollback);
  ASSERT_TRUE(restored.ok()) << restored.error().full();
  EXPECT_EQ(sql("select body from items"), "before");
  auto listed = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u) << "the live connection sees the restored content";
}

// A rollback copy that is missing, damaged or not a store is refused before
// anything is copied: the live data stays as it was.
TEST_F(BackupStore, RestoreRefusesAMissingOrDamagedCopyAndKeepsTheLiveStore) {
  ASSERT_TRUE(store_->capture_item_with_assets("live", std::nullopt, std::nullopt, "t", {}).ok());
  const auto good = dir_.path() / "good.sqlite";
  ASSERT_TRUE(store_->snapshot_database_to(good).ok());
  const std::string copy = testing::file_bytes(good);

  auto write = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary and closes at the end of this statement, so the bytes are written
    // out before the path is returned.
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.path() / name;
  };
  // Page 2 onwards overwritten: the header still says SQLite, the tables are garbage.
  std::string damaged = copy;
  // The values start at 0, 7, 14 and repeat every 256 bytes; the first 4096 bytes stay as they
  // were.
  for (std::size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 7);
  // SQLite accepts a file of zero bytes as an empty database, so the last case is no damage: it
  // must be refused for lacking the store's content, with its own message.
  const struct {
    std::filesystem::path path;
    std::string says;
  } cases[] = {
      {dir_.path() / "missing.sqlite", "does not exist"},
      {write("damaged.sqlite", damaged), "damaged"},
      {write("text.sqlite", "not a database at all, only some text that is long enough to matter"), "damaged"},
      {write("empty.sqlite", ""), "not a Quenvale database"},
  };
  const std::string before = dump();
  for (const auto& c : cases) {
    auto restored = store_->restore_database_from_snapshot(c.path);
    ASSERT_FALSE(restored.ok()) << c.path;
    EXPECT_NE(restored.error().outermost().find(c.says), std::string::npos) << restored.error().full();
    EXPECT_EQ(dump(), before) << c.path;
  }
  // SQLite by default creates a file that it is asked to open, so a missing copy has to be noticed
  // before that.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.sqlite")) << "no file is created";
  // Asked through the store, as dump() does not show whether its own connection still works after
  // the refusals.
  auto listed = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace quenvale::core
