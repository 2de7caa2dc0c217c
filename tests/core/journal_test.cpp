#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using store_facade::record_local_op;
using testing::exec;
using testing::scalar;

sqlite::Connection journal_connection() {
  auto c = sqlite::Connection::open_in_memory();
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(store_facade::apply_baseline_schema_locked(*c).ok());
  return std::move(c).value();
}

TEST(RecordLocalOp, WritesOnePendingRowWithItsOwnId) {
  auto c = journal_connection();
  auto st = record_local_op(c, "item", "item_1", "item.update_star",
                            json{{"updatedAt", "2026-03-01T09:15:02+00:00"}, {"starredAt", nullptr}},
                            store_facade::payload_version_for("item.update_star"));
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(scalar(c,
                   "select (id = client_op_id) || '|' || length(id) || '|' || substr(id, 1, 3) || '|' || "
                   "entity_type || '|' || entity_id || '|' || op_type || '|' || payload_version || '|' || "
                   "sync_status || '|' || coalesce(server_seq, synced_at, sync_error, 'nulls') from op_log"),
            "1|35|op_|item|item_1|item.update_star|6|pending|nulls");
  EXPECT_EQ(scalar(c, "select payload from op_log"), R"({"starredAt":null,"updatedAt":"2026-03-01T09:15:02+00:00"})");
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
  payload["assets"] = json::array({json{{"relativePath", "p"}, {"id", "asset_1"}, {"sizeBytes", 3}}});
  ASSERT_TRUE(record_local_op(c, "item", "item_1", "item.create", payload, 6).ok());

  auto stored = json::parse(scalar(c, "select payload from op_log"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"assets", "body", "bodyFormat", "createdAt", "id", "kind", "queueId", "sortKey",
                                      "source", "spaceId", "spaceName", "starredAt", "status", "updatedAt"}));
  EXPECT_NE(scalar(c, "select payload from op_log").find(R"([{"id":"asset_1","relativePath":"p","sizeBytes":3}])"),
            std::string::npos);
}

TEST(RecordLocalOp, PayloadVersionsFollowTheOperationType) {
  ASSERT_EQ(store_facade::all_op_types().size(), 18u);
  for (auto type : store_facade::all_op_types()) {
    EXPECT_EQ(store_facade::payload_version_for(type), type == "item.reorder" ? 2 : 6) << type;
  }
}

TEST(RecordLocalOp, AFailedInsertRollsBackTheChangeWithIt) {
  auto c = journal_connection();
  exec(c, "create trigger refuse_journal before insert on op_log begin select raise(abort, 'journal full'); end");
  exec(c,
       "insert into items (id, body, body_format, status, kind, queue_id, sort_key, source, created_at, "
       "updated_at) values ('item_1', 'milk', 'plain', 'inbox', 'plain', 'inbox', 'k', 'test', 't', 't')");
  {
    auto tx = sqlite::Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    exec(c, "update items set starred_at = 'now' where id = 'item_1'");
    auto st = record_local_op(c, "item", "item_1", "item.update_star", json{{"starredAt", "now"}}, 6);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "insert op item.update_star: journal full");
  }
  EXPECT_EQ(scalar(c, "select coalesce(starred_at, 'unstarred') from items"), "unstarred");
  EXPECT_EQ(scalar(c, "select count(*) from op_log"), "0");
}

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
  insert_op(c, "op_1", "item.create", "pending", R"({"assets":[{"relativePath":"assets/items/a/1.png"}]})");
  insert_op(c, "op_2", "item.attach_assets", "pending",
            R"({"assets":[{"relativePath":"assets/items/a/1.png"},{"relativePath":"assets/items/a/2.pdf"}]})");
  insert_op(c, "op_3", "item.create", "synced", R"({"assets":[{"relativePath":"assets/items/b/synced.png"}]})");
  insert_op(c, "op_4", "item.detach_asset", "pending", R"({"assets":[{"relativePath":"assets/items/c/other"}]})");
  // Shapes that contribute nothing and do not fail.
  insert_op(c, "op_5", "item.create", "pending", R"({"body":"no assets"})");
  insert_op(c, "op_6", "item.create", "pending", R"({"assets":{"relativePath":"not a list"}})");
  insert_op(c, "op_7", "item.create", "pending", R"({"assets":[{"id":"x"},"text",{"relativePath":7}]})");
  insert_op(c, "op_8", "item.create", "pending", R"([1,2])");

  auto paths = store_facade::pending_sync_asset_paths(c);
  ASSERT_TRUE(paths.ok()) << paths.error().full();
  EXPECT_EQ(*paths, (std::set<std::string>{"assets/items/a/1.png", "assets/items/a/2.pdf"}));
  EXPECT_TRUE(store_facade::asset_pending_sync(c, "assets/items/a/2.pdf").value());
  EXPECT_FALSE(store_facade::asset_pending_sync(c, "assets/items/b/synced.png").value());
}

TEST(PendingSyncAssetPaths, InvalidJsonFailsTheWholeCall) {
  auto c = journal_connection();
  insert_op(c, "op_1", "item.create", "pending", "{not json");
  auto paths = store_facade::pending_sync_asset_paths(c);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().outermost(), "decode pending sync asset payload");
}

}  // namespace
}  // namespace quenvale::core
