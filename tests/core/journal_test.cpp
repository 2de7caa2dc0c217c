/*
 * Checks how local changes are written to the op_log journal and how the rows still waiting to be
 * synced are read back. Most tests call the store_facade functions directly on an in-memory
 * database with the baseline schema, which lets them plant rows of any status or with broken
 * payloads. They cover the form of a written row, its rollback together with the change it
 * describes, the replacement of older pending body edits, and the search for asset paths in
 * pending rows. A small fixture repeats the body-edit and counting rules through a whole store.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_event.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using store_facade::record_local_op;
using testing::exec;
using testing::scalar;

// Every call opens a separate database, so no journal row passes from one test to the next. Moving
// the connection out of the Result hands its ownership to the caller.
sqlite::Connection journal_connection() {
  auto c = sqlite::Connection::open_in_memory();
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(store_facade::apply_baseline_schema_locked(*c, support::system_clock()).ok());
  return std::move(c).value();
}

TEST(RecordLocalOp, WritesOnePendingRowWithItsOwnId) {
  auto c = journal_connection();
  auto st = record_local_op(c, support::system_clock(), "item", "item_1", "item.update_star",
                            json{{"updatedAt", "2026-03-01T09:15:02+00:00"}, {"starredAt", nullptr}},
                            store_facade::payload_version_for("item.update_star"));
  ASSERT_TRUE(st.ok()) << st.error().full();
  // The first field is 1 when both id columns hold the same value. The length of 35 is the prefix
  // "op_" plus 32 more characters. coalesce yields 'nulls' only if server_seq, synced_at and
  // sync_error are all null, as they must be before a sync.
  EXPECT_EQ(scalar(c,
                   "select (id = client_op_id) || '|' || length(id) || '|' || substr(id, 1, 3) || '|' || "
                   "entity_type || '|' || entity_id || '|' || op_type || '|' || payload_version || '|' || "
                   "sync_status || '|' || coalesce(server_seq, synced_at, sync_error, 'nulls') from op_log"),
            "1|35|op_|item|item_1|item.update_star|6|pending|nulls");
  // Compares the raw text: updatedAt was passed first, yet starredAt is stored first.
  EXPECT_EQ(scalar(c, "select payload from op_log"), R"({"starredAt":null,"updatedAt":"2026-03-01T09:15:02+00:00"})");
  // Only the form of the time can be checked, since the row was stamped by the system clock.
  EXPECT_EQ(scalar(c, "select created_at glob '[0-9][0-9][0-9][0-9]-*T*+00:00' from op_log"), "1");
}

TEST(RecordLocalOp, PayloadKeysAreInByteOrderAtEveryDepth) {
  auto c = journal_connection();
  // Built in the order the capture adds them.
  json payload = json::object();
  for (const char* key : {"id", "body", "bodyFormat", "status", "queueId", "kind", "spaceId", "spaceName", "sortKey",
                          "source", "createdAt", "updatedAt"}) {
    payload[key] = "v";
  }
  payload["starredAt"] = nullptr;
  // The nested keys start out of order too, so sorting the top level alone would not be enough.
  payload["assets"] = json::array({json{{"relativePath", "p"}, {"id", "asset_1"}, {"sizeBytes", 3}}});
  ASSERT_TRUE(record_local_op(c, support::system_clock(), "item", "item_1", "item.create", payload, 6).ok());

  auto stored = json::parse(scalar(c, "select payload from op_log"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"assets", "body", "bodyFormat", "createdAt", "id", "kind", "queueId", "sortKey",
                                      "source", "spaceId", "spaceName", "starredAt", "status", "updatedAt"}));
  // Searches the stored text because parsing it would sort the keys again. The asset's
  // relativePath, id and sizeBytes must have become id, relativePath, sizeBytes.
  EXPECT_NE(scalar(c, "select payload from op_log").find(R"([{"id":"asset_1","relativePath":"p","sizeBytes":3}])"),
            std::string::npos);
}

TEST(RecordLocalOp, PayloadVersionsFollowTheOperationType) {
  // Fixing the number of types makes a newly added one fail here, so its payload version gets a
  // deliberate choice.
  ASSERT_EQ(store_facade::all_op_types().size(), 18u);
  for (auto type : store_facade::all_op_types()) {
    EXPECT_EQ(store_facade::payload_version_for(type), type == "item.reorder" ? 2 : 6) << type;
  }
}

TEST(RecordLocalOp, AFailedInsertRollsBackTheChangeWithIt) {
  auto c = journal_connection();
  // raise(abort) undoes only the failing insert and leaves the transaction open. The update made
  // before it is therefore still pending, and it takes the rollback of the transaction to remove
  // it.
  exec(c, "create trigger refuse_journal before insert on op_log begin select raise(abort, 'journal full'); end");
  exec(c,
       "insert into items (id, body, body_format, status, kind, queue_id, sort_key, source, created_at, "
       "updated_at) values ('item_1', 'milk', 'plain', 'inbox', 'plain', 'inbox', 'k', 'test', 't', 't')");
  {
    // The block ends without a commit, so the destructor of tx rolls the star back. The queries
    // after the block need that to have happened.
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    exec(c, "update items set starred_at = 'now' where id = 'item_1'");
    auto st = record_local_op(c, support::system_clock(), "item", "item_1", "item.update_star",
                              json{{"starredAt", "now"}}, 6);
    ASSERT_FALSE(st.ok());
    // The full message puts the op in front of the trigger's own text, which keeps the cause
    // readable.
    EXPECT_EQ(st.error().full(), "insert op item.update_star: journal full");
  }
  EXPECT_EQ(scalar(c, "select coalesce(starred_at, 'unstarred') from items"), "unstarred");
  EXPECT_EQ(scalar(c, "select count(*) from op_log"), "0");
}

// Writes the row directly, without record_local_op, so a test can choose the status and store
// payloads that are not valid JSON. Each row belongs to item_1, and ?1 fills both id columns. An
// ASSERT in here leaves only this helper, not the calling test.
void insert_op(sqlite::Connection& c, const std::string& id, const std::string& type, const std::string& status,
               const std::string& payload) {
  auto stmt = c.prepare(
      "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
      "payload_version, sync_status) values (?1, 'item', 'item_1', ?2, ?3, 't', ?1, 6, ?4)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(id, type, payload, status).ok());
  ASSERT_TRUE(stmt->run().ok());
}

TEST(PendingSyncAssetPaths, CollectsPathsOfPendingCreatesAndAttaches) {
  auto c = journal_connection();
  insert_op(c, "op_1", "item.create", "pending", R"({"assets":[{"relativePath":"assets/items/item_1/1.png"}]})");
  // Repeats 1.png from op_1; the result is a set, so the path appears once.
  insert_op(
      c, "op_2", "item.attach_assets", "pending",
      R"({"assets":[{"relativePath":"assets/items/item_1/1.png"},{"relativePath":"assets/items/item_1/2.pdf"}]})");
  // Neither of these two rows counts: the first is already synced, and the second is pending but
  // detaches an asset.
  insert_op(c, "op_3", "item.create", "synced", R"({"assets":[{"relativePath":"assets/items/item_1/synced.png"}]})");
  insert_op(c, "op_4", "item.detach_asset", "pending", R"({"assets":[{"relativePath":"assets/items/item_1/other"}]})");
  // Shapes that contribute nothing and do not fail.
  insert_op(c, "op_5", "item.create", "pending", R"({"body":"no assets"})");
  insert_op(c, "op_6", "item.create", "pending", R"({"assets":{"relativePath":"not a list"}})");
  // The three entries are an object without a path, a plain string and a path that is a number.
  // Each is passed over on its own.
  insert_op(c, "op_7", "item.create", "pending", R"({"assets":[{"id":"x"},"text",{"relativePath":7}]})");
  insert_op(c, "op_8", "item.create", "pending", R"([1,2])");

  auto paths = store_facade::pending_sync_asset_paths(c);
  ASSERT_TRUE(paths.ok()) << paths.error().full();
  const std::set<std::string> expected{"assets/items/item_1/1.png", "assets/items/item_1/2.pdf"};
  EXPECT_EQ(*paths, expected);
  EXPECT_EQ(store_facade::pending_sync_asset_paths_of_item(c, "item_1").value(), expected);
  EXPECT_TRUE(store_facade::pending_sync_asset_paths_of_item(c, "item_2").value().empty());
  EXPECT_TRUE(store_facade::asset_pending_sync(c, "assets/items/item_1/2.pdf").value());
  EXPECT_FALSE(store_facade::asset_pending_sync(c, "assets/items/item_1/synced.png").value());
  EXPECT_FALSE(store_facade::asset_pending_sync(c, "assets/items/item_1/other").value());
}

TEST(PendingSyncAssetPaths, APathInAnItemsFolderReadsOnlyThatItemsRows) {
  auto c = journal_connection();
  insert_op(c, "op_1", "item.create", "pending", R"({"assets":[{"relativePath":"assets/items/item_1/1.png"}]})");
  // Written out in full because insert_op can only write rows for item_1.
  exec(c,
       "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
       "payload_version, sync_status) values ('op_2', 'item', 'item_2', 'item.create', '{not json', 't', 'op_2', "
       "6, 'pending')");
  // Another item's unreadable row does not stand in the way, but fails a
  // question about that item's own folder, and a path of another shape
  // is looked for in every pending row.
  EXPECT_TRUE(store_facade::asset_pending_sync(c, "assets/items/item_1/1.png").value());
  // No row belongs to item_3, so the answer is a plain no and item_2's broken payload is never
  // decoded.
  EXPECT_FALSE(store_facade::asset_pending_sync(c, "assets/items/item_3/1.png").value());
  // The first path leads to item_2's own row. The second has no item folder and the third goes one
  // folder deeper, so both fall back to the search through all pending rows and meet the same
  // broken payload.
  for (const char* path : {"assets/items/item_2/1.png", "assets/items/1.png", "assets/items/item_1/sub/1.png"}) {
    auto pending = store_facade::asset_pending_sync(c, path);
    ASSERT_FALSE(pending.ok()) << path;
    EXPECT_EQ(pending.error().outermost(), "decode pending sync asset payload") << path;
  }
}

TEST(RecordLocalOp, ABodyEditReplacesTheItemsEarlierPendingBodyEdits) {
  auto c = journal_connection();
  auto body = [&](const std::string& item, const std::string& text) {
    auto st = record_local_op(c, support::system_clock(), "item", item, "item.update_body", json{{"body", text}}, 6);
    ASSERT_TRUE(st.ok()) << st.error().full();
  };
  body("item_1", "first");
  // Needs no where clause, as "first" is the only row so far.
  exec(c, "update op_log set sync_status = 'synced', server_seq = 7");
  body("item_1", "second");
  body("item_2", "other item");
  ASSERT_TRUE(
      record_local_op(c, support::system_clock(), "item", "item_1", "item.update_star", json{{"starredAt", "t"}}, 6)
          .ok());
  // Replaces "second" but not the synced "first", the edit of item_2 or the star written in
  // between. "fourth" then replaces this one in turn.
  body("item_1", "third");
  body("item_1", "fourth");

  // The pushed edit stays for the skip rule of remote edits; of the pending
  // ones only the newest body is left, beside every other row.
  EXPECT_EQ(scalar(c,
                   "select group_concat(entity_type || ' ' || entity_id || ' ' || op_type || ' ' || sync_status || "
                   "' ' || payload, ' | ') from (select * from op_log order by rowid)"),
            "item item_1 item.update_body synced {\"body\":\"first\"} | "
            "item item_2 item.update_body pending {\"body\":\"other item\"} | "
            "item item_1 item.update_star pending {\"starredAt\":\"t\"} | "
            "item item_1 item.update_body pending {\"body\":\"fourth\"}");
}

// Runs edits through a whole store, with raw_ reading the journal they leave behind.
class JournalStore : public testing::StoreFixture {};

TEST_F(JournalStore, ManyEditsOfALargeNoteKeepOneBodyInTheJournal) {
  auto item = store_->capture_item_with_assets("draft", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(item.ok());
  // Kept in full, thirty edits of this size would put about 6 MB into the journal.
  const std::string large(200'000, 'x');
  for (int edit = 0; edit < 30; ++edit) {
    auto edited = store_->update_item_body(item->id, large + std::to_string(edit));
    ASSERT_TRUE(edited.ok()) << edited.error().full();
  }
  EXPECT_EQ(scalar(*raw_, "select group_concat(op_type, ',') from (select op_type from op_log order by rowid)"),
            "item.create,item.update_body");
  // The join has no condition because the store holds one item and one body edit. It yields 1 when
  // the journal carries the item's current body, the last one written.
  EXPECT_EQ(scalar(*raw_,
                   "select json_extract(payload, '$.body') = body from op_log, items "
                   "where op_type = 'item.update_body'"),
            "1");
  auto pending = store_->list_pending_sync_events();
  ASSERT_TRUE(pending.ok());
  // The create and the one remaining body edit.
  EXPECT_EQ(pending->size(), 2u);
}

TEST_F(JournalStore, ThePendingCountReadsNoPayload) {
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(store_->capture_item_with_assets(body, std::nullopt, std::nullopt, "t", {}).ok());
  }
  // Of three pending rows the oldest becomes synced and the newest gets an unreadable payload. The
  // count must still be 2, so the broken row is included and does not cause an error.
  exec(*raw_, "update op_log set sync_status = 'synced' where rowid = (select min(rowid) from op_log)");
  exec(*raw_, "update op_log set payload = '{not json' where rowid = (select max(rowid) from op_log)");
  auto status = store_->sync_status();
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(status->pending_count, 2);
  EXPECT_EQ(store_->count_pending_sync_events().value(), 2);
}

TEST(PendingSyncAssetPaths, InvalidJsonFailsTheWholeCall) {
  auto c = journal_connection();
  // Text that is not JSON at all is an error, unlike valid JSON of an unexpected shape, which just
  // adds no path. Skipping the row would return a set that looks complete while its paths are
  // unknown.
  insert_op(c, "op_1", "item.create", "pending", "{not json");
  auto paths = store_facade::pending_sync_asset_paths(c);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().outermost(), "decode pending sync asset payload");
}

}  // namespace
}  // namespace quenvale::core
