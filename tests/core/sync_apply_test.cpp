// Applying pulled pages and snapshots to a real store file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "assets/asset_test_support.hpp"
#include "core/store.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "core/sync_event.hpp"
#include "core/sync_state.hpp"
#include "store_test_support.hpp"
#include "support/text.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using testing::exec;
using testing::scalar;

constexpr const char* kAt = "2026-02-01T10:00:00+00:00";

SyncEvent remote(std::string type, std::string entity_id, json payload, std::optional<std::int64_t> seq,
                 std::int64_t version = 6) {
  static int counter = 0;
  SyncEvent e;
  e.client_op_id = "op_remote_" + std::to_string(++counter);
  e.op_type = std::move(type);
  e.entity_type = e.op_type.substr(0, e.op_type.find('.'));
  e.entity_id = std::move(entity_id);
  e.payload = std::move(payload);
  e.payload_version = version;
  e.client_created_at = kAt;
  e.server_seq = seq;
  return e;
}

class SyncApply : public testing::StoreFixture {
 public:
  QuenvaleStore& store() { return *store_; }
  ConsumableItem capture(const std::string& body) {
    auto item = store_->capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.value();
  }
  // Marks every pending local operation accepted, numbering them from `first_seq`.
  void push_all(std::int64_t first_seq) {
    auto pending = store_->list_pending_sync_events();
    ASSERT_TRUE(pending.ok());
    std::vector<SyncPushAck> acks;
    for (const auto& e : *pending) acks.push_back({e.client_op_id, first_seq++});
    ASSERT_TRUE(store_->mark_sync_events_pushed(acks).ok());
  }
  std::int64_t apply(const std::vector<SyncEvent>& page) {
    auto cursor = store_->apply_sync_events(page);
    EXPECT_TRUE(cursor.ok()) << cursor.error().full();
    return cursor.ok() ? cursor.value() : -1;
  }
  std::string item_column(const std::string& id, const std::string& column) {
    return scalar(*raw_, "select " + column + " from items where id = '" + id + "'");
  }
  std::string history(const std::string& entity_id) {
    std::string out;
    auto stmt = raw_->prepare(
        "select field_name, coalesce(old_value, '<null>') from sync_history "
        "where entity_id = ?1 order by rowid");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all(entity_id).ok());
    for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) {
      if (!out.empty()) out += ";";
      out += stmt->text(0).value() + "=" + stmt->text(1).value();
    }
    return out;
  }
  // Every row of the tables a remote change can touch, as text.
  std::string dump() {
    std::string out;
    for (const char* table : {"items", "item_assets", "spaces", "space_types", "sync_history", "sync_state"}) {
      std::string columns;
      auto info = raw_->prepare(std::string("select name from pragma_table_info('") + table + "')");
      EXPECT_TRUE(info.ok());
      for (auto row = info->step(); row.ok() && row.value(); row = info->step()) {
        columns += (columns.empty() ? "quote(" : " || ',' || quote(") + info->text(0).value() + ")";
      }
      out += table + std::string(":") +
             scalar(*raw_, "select group_concat(r, '|') from (select " + columns + " as r from " + table +
                               " order by rowid)") +
             "\n";
    }
    return out;
  }
};

// The remote operation applies, or the local change wins, by field group.
TEST_F(SyncApply, LocalChangeCheckPerFieldGroup) {
  struct Case {
    const char* what;
    std::function<void(SyncApply&, const std::string&)> local;  // local change on the item, if any
    SyncEvent op;                                               // entity id filled in per case
    const char* column;
    const char* expected;
    const char* history;
  };
  auto edit_body = [](SyncApply& t, const std::string& id) {
    ASSERT_TRUE(t.store().update_item_body(id, "local").ok());
  };
  auto delete_synced_50 = [](SyncApply& t, const std::string& id) {
    t.push_all(10);
    ASSERT_TRUE(t.store().delete_item(id).ok());
    t.push_all(50);
  };
  std::vector<Case> cases;
  cases.push_back({"pending body edit beats any remote body edit", edit_body,
                   remote("item.update_body", "", {{"body", "remote"}}, 999), "body", "local", ""});
  cases.push_back({"pending body edit does not guard the star", edit_body,
                   remote("item.update_star", "", {{"starredAt", kAt}}, 5), "starred_at", kAt, "starredAt=<null>"});
  cases.push_back({"a later local delete beats an earlier remote restore", delete_synced_50,
                   remote("item.restore", "", json::object(), 40), "status", "deleted", ""});
  cases.push_back({"a later remote restore beats the local delete", delete_synced_50,
                   remote("item.restore", "", json::object(), 60), "status", "inbox", "status=deleted"});
  cases.push_back({"an operation without server sequence never loses", edit_body,
                   remote("item.update_body", "", {{"body", "remote"}}, std::nullopt), "body", "remote", "body=local"});
  cases.push_back({"a synced earlier local edit loses",
                   [](SyncApply& t, const std::string& id) {
                     ASSERT_TRUE(t.store().update_item_body(id, "local").ok());
                     t.push_all(1);
                   },
                   remote("item.update_body", "", {{"body", "remote"}}, 7), "body", "remote", "body=local"});
  cases.push_back({"star removed by null",
                   [](SyncApply& t, const std::string& id) {
                     ASSERT_TRUE(t.store().set_item_starred(id, true).ok());
                     t.push_all(1);
                   },
                   remote("item.update_star", "", {{"starredAt", nullptr}}, 9), "starred_at", "<null>", "starredAt=*"});
  cases.push_back({"move into a Space this store lacks: kept in General, so it stays listed", nullptr,
                   remote("item.update_space", "", {{"toSpaceId", "space_x"}}, 3), "space_id", "space_general",
                   "spaceId=space_general"});
  cases.push_back(
      {"reorder", nullptr, remote("item.reorder", "", {{"sortKey", "k1"}}, 3), "sort_key", "k1", "sortKey=*"});
  cases.push_back({"delete without times uses the author's time", nullptr, remote("item.delete", "", json::object(), 3),
                   "deleted_at || '/' || coalesce(purge_after, 'none') || '/' || updated_at",
                   "2026-02-01T10:00:00+00:00/none/2026-02-01T10:00:00+00:00", "status=inbox"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = capture("original").id;
    // The create is in the vault first: a pending one would win over every field.
    push_all(1);
    if (c.local) c.local(*this, id);
    // Each case starts from a fresh cursor so its sequence numbers count.
    exec(*raw_, "delete from sync_state where key = 'last_pulled_server_seq'");
    c.op.entity_id = id;
    apply({c.op});
    EXPECT_EQ(item_column(id, c.column), c.expected);
    // "*" stands for a time written by the store.
    const std::string h = history(id);
    EXPECT_TRUE(std::regex_match(h, std::regex(std::regex_replace(std::string(c.history), std::regex("\\*"), "[^;]+"))))
        << h;
  }
}

TEST_F(SyncApply, CursorEchoesAndRedeliveries) {
  const ConsumableItem item = capture("mine");
  auto own = store_->list_pending_sync_events().value().at(0);
  own.server_seq = 4;
  // Own operation: skipped, but it moves the cursor.
  EXPECT_EQ(apply({own}), 4);
  EXPECT_EQ(scalar(*raw_, "select value from sync_state where key = 'last_pulled_server_seq'"), "4");
  EXPECT_EQ(apply({}), 4);

  auto body_a = remote("item.update_body", item.id, {{"body", "a"}}, 5);
  auto body_b = remote("item.update_body", item.id, {{"body", "b"}}, 6);
  push_all(3);
  EXPECT_EQ(apply({body_a, body_b}), 6);
  // A service that hands out an older operation again cannot roll the body back.
  EXPECT_EQ(apply({body_a}), 6);
  EXPECT_EQ(item_column(item.id, "body"), "b");
  // A shuffled page is applied in sequence order, duplicates once.
  auto body_d = remote("item.update_body", item.id, {{"body", "d"}}, 8);
  auto body_e = remote("item.update_body", item.id, {{"body", "e"}}, 9);
  EXPECT_EQ(apply({body_e, body_d, body_e}), 9);
  EXPECT_EQ(item_column(item.id, "body"), "e");
  // No serverSeq: applied, cursor unchanged, history without a sequence.
  EXPECT_EQ(apply({remote("item.update_body", item.id, {{"body", "c"}}, std::nullopt)}), 9);
  EXPECT_EQ(scalar(*raw_, "select coalesce(server_seq, 'null') from sync_history order by rowid desc limit 1"), "null");

  const std::string id = scalar(*raw_, "select id from sync_history limit 1");
  EXPECT_TRUE(std::regex_match(id, std::regex("hist_[0-9a-f]{32}"))) << id;
  const std::string lag = scalar(*raw_,
                                 "select (julianday(expires_at) - julianday(created_at)) * 86400 "
                                 "from sync_history limit 1");
  EXPECT_NEAR(std::stod(lag), 7'776'000.0, 2.0);
}

// A caller that carries the cursor gets pages that change nothing applied
// without a cursor write; an empty page, or one that changes something,
// stores the larger of the carried and stored cursors.
TEST_F(SyncApply, ACarriedCursorIsStoredOnlyWithAChange) {
  const ConsumableItem item = capture("mine");
  auto own = store_->list_pending_sync_events().value().at(0);
  own.server_seq = 4;
  push_all(1);
  const auto stored = [&] {
    return scalar(*raw_, "select coalesce(max(value), 'none') from sync_state where key = 'last_pulled_server_seq'");
  };
  struct Step {
    const char* what;
    std::vector<SyncEvent> page;
    std::optional<std::int64_t> carried;
    std::int64_t answer;
    const char* stored;
    const char* body;
  };
  const std::vector<Step> steps = {
      {"own operation", {own}, 0, 4, "none", "mine"},
      {"at or below the carried cursor: counted applied",
       {remote("item.update_body", item.id, {{"body", "x"}}, 3)},
       4,
       4,
       "none",
       "mine"},
      {"empty page", {}, 4, 4, "4", "mine"},
      {"a change past a carried cursor",
       {own, remote("item.update_body", item.id, {{"body", "y"}}, 7)},
       6,
       7,
       "7",
       "y"},
      {"own operation past it",
       {[&] {
         auto again = own;
         again.server_seq = 9;
         return again;
       }()},
       7,
       9,
       "7",
       "y"},
      // What a caller carried and never stored does not count.
      {"without a carried cursor the page stores its own",
       {remote("item.update_body", item.id, {{"body", "z"}}, 8)},
       std::nullopt,
       8,
       "8",
       "z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto cursor = store_->apply_sync_events(step.page, {}, step.carried);
    ASSERT_TRUE(cursor.ok()) << cursor.error().full();
    EXPECT_EQ(*cursor, step.answer);
    EXPECT_EQ(stored(), step.stored);
    EXPECT_EQ(item_column(item.id, "body"), step.body);
  }
}

// A page this program is too old for fails whole and changes nothing.
TEST_F(SyncApply, AnOperationOfANewerProgramFailsThePage) {
  const ConsumableItem item = capture("keep");
  push_all(1);
  const std::string before = dump();
  auto good = remote("item.update_body", item.id, {{"body", "changed"}}, 9);
  auto result = store_->apply_sync_events({good, remote("item.update_body", item.id, {{"body", "x"}}, 10, 7)});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "client upgrade required for sync payload version 7");
  EXPECT_EQ(result.error().kind(), support::ErrorKind::upgrade_required);
  EXPECT_EQ(dump(), before);
}

// An operation that breaks a rule is skipped with a history row: what its
// apply wrote before it failed is undone, the rest of the page applies, and
// the cursor moves past it, so no page fails on it for ever.
TEST_F(SyncApply, ARefusedOperationIsSkippedAndThePageApplies) {
  const ConsumableItem item = capture("keep");
  push_all(1);
  apply({remote("item.update_star", item.id, {{"starredAt", kAt}}, 2)});
  struct Case {
    const char* what;
    SyncEvent bad;
    const char* detail;
  } cases[] = {
      {"unknown type", remote("item.archive", item.id, json::object(), 10), "unknown sync op type: item.archive"},
      {"body missing, even for an unknown item", remote("item.update_body", "item_none", json::object(), 10),
       "sync payload missing string field body"},
      {"star of the wrong type, after its history row", remote("item.update_star", item.id, {{"starredAt", 5}}, 10),
       "sync payload field starredAt must be a string or null"},
      {"assets null", remote("item.create", "item_new", {{"body", "b"}, {"assets", nullptr}}, 10),
       "decode item asset sync payload"},
      {"assets an object", remote("item.attach_assets", item.id, {{"assets", json::object()}}, 10),
       "decode item asset sync payload"},
      {"unknown item status", remote("item.create", "item_new", {{"body", "b"}, {"status", "archived"}}, 10),
       "sync payload field status has unknown value archived"},
      {"unknown queue", remote("item.create", "item_new", {{"body", "b"}, {"queueId", "Inbox"}}, 10),
       "sync payload field queueId has unknown value Inbox"},
      {"unknown Space status", remote("space.create", "space_new", {{"name", "N"}, {"status", "gone"}}, 10),
       "sync payload field status has unknown value gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(*raw_,
         "delete from sync_history; delete from sync_state where key in ('refusal_notice', 'last_pulled_server_seq'); "
         "update items set body = 'keep'");
    auto good = remote("item.update_body", item.id, {{"body", "changed"}}, 11);
    EXPECT_EQ(apply({c.bad, good}), 11);
    EXPECT_EQ(item_column(item.id, "body"), "changed");
    EXPECT_EQ(scalar(*raw_, "select count(*) from items where id = 'item_new'"), "0");
    EXPECT_EQ(scalar(*raw_, "select count(*) from spaces where id = 'space_new'"), "0");
    EXPECT_NE(item_column(item.id, "starred_at"), "<null>");
    const std::string refused = scalar(*raw_,
                                       "select entity_id || ' ' || replaced_by_client_op_id || ' ' || server_seq || "
                                       "' ' || old_value from sync_history where field_name = 'refused'");
    EXPECT_EQ(refused.substr(0, refused.find(' ')), c.bad.entity_id);
    EXPECT_NE(refused.find(c.bad.client_op_id + " 10 "), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.detail), std::string::npos) << refused;
    // Beside it, only the body's own row.
    EXPECT_EQ(scalar(*raw_, "select group_concat(field_name) from sync_history"), "refused,body");
    auto notice = store_->take_sync_refusal_notice();
    ASSERT_TRUE(notice.ok());
    EXPECT_EQ(notice.value(), std::optional<std::string>("it is malformed"));
    EXPECT_EQ(store_->take_sync_refusal_notice().value(), std::nullopt);
  }
  // A refusal the caller made (an attachment record the runner would not
  // fetch) skips the operation the same way.
  auto attach = remote("item.create", "item_given", {{"body", "b"}}, 12);
  auto cursor = store_->apply_sync_events({attach}, {{attach.client_op_id, {"an attachment in it is odd", "why"}}});
  ASSERT_TRUE(cursor.ok()) << cursor.error().full();
  EXPECT_EQ(cursor.value(), 12);
  EXPECT_EQ(scalar(*raw_, "select count(*) from items where id = 'item_given'"), "0");
  EXPECT_EQ(history("item_given"), "refused=why");
  EXPECT_EQ(store_->take_sync_refusal_notice().value(), std::optional<std::string>("an attachment in it is odd"));
}

// General and the system Space Types keep their status, name and flag: a
// pulled change of one is refused with a history row and settles nothing.
TEST_F(SyncApply, SystemRecordsRefuseChangesOfStatusNameAndFlag) {
  auto work = store_->create_space_type("Work");
  ASSERT_TRUE(work.ok()) << work.error().full();
  auto space = store_->create_space_with_type("Notes", std::string(kOtherSpaceTypeId));
  ASSERT_TRUE(space.ok()) << space.error().full();
  push_all(1);
  const std::string other(kOtherSpaceTypeId);
  const std::string general(kGeneralSpaceId);
  struct Case {
    const char* what;
    SyncEvent op;
    const char* reason;
  } cases[] = {
      {"archive Other, replaced by itself",
       remote("space_type.archive", other, {{"replacementSpaceTypeId", other}}, 10),
       "the system Space Type \"Other\" cannot be archived"},
      {"archive Other, replaced by an unknown type",
       remote("space_type.archive", other, {{"replacementSpaceTypeId", "space_type_gone"}}, 10),
       "the system Space Type \"Other\" cannot be archived"},
      {"archive Other, replaced by an active type",
       remote("space_type.archive", other, {{"replacementSpaceTypeId", work->id}}, 10),
       "the system Space Type \"Other\" cannot be archived"},
      {"restore Other", remote("space_type.restore", other, json::object(), 10),
       "the system Space Type \"Other\" cannot be restored"},
      {"rename Other", remote("space_type.rename", other, {{"name", "Misc"}}, 10),
       "the system Space Type \"Other\" cannot be renamed"},
      {"create Other anew, not system", remote("space_type.create", other, {{"name", "Other"}}, 10),
       "the system Space Type \"Other\" keeps its name, status and flag"},
      {"create Other anew, archived",
       remote("space_type.create", other, {{"name", "Other"}, {"isSystem", true}, {"status", "archived"}}, 10),
       "the system Space Type \"Other\" keeps its name, status and flag"},
      {"archive General", remote("space.archive", general, json::object(), 10),
       "the system Space \"General\" cannot be archived"},
      {"restore General", remote("space.restore", general, json::object(), 10),
       "the system Space \"General\" cannot be restored"},
      {"rename General", remote("space.rename", general, {{"name", "Inbox"}}, 10),
       "the system Space \"General\" cannot be renamed"},
      {"create General anew under another name",
       remote("space.create", general, {{"name", "Inbox"}, {"isSystem", true}}, 10),
       "the system Space \"General\" keeps its name, status and flag"},
  };
  const auto rows = [&] {
    return scalar(*raw_,
                  "select group_concat(r, '|') from (select id || ',' || name || ',' || status || ',' || is_system || "
                  "',' || coalesce(archived_at, '-') || ',' || updated_at as r from space_types union all "
                  "select id || ',' || name || ',' || status || ',' || is_system || ',' || space_type_id || ',' || "
                  "updated_at from spaces order by 1)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(*raw_, "delete from sync_history; delete from sync_state where key = 'last_pulled_server_seq'");
    const std::string before = rows();
    EXPECT_EQ(apply({c.op}), 10);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(history(c.op.entity_id), std::string("refused=") + c.reason);
    EXPECT_EQ(scalar(*raw_, "select count(*) from op_log where sync_status = 'pending'"), "0");
    EXPECT_EQ(store_->take_sync_refusal_notice().value(), std::optional<std::string>(c.reason));
  }
  // Other still takes Spaces, and a create that leaves a system record as it is applies.
  auto made = store_->create_space_with_type("Later", other);
  EXPECT_TRUE(made.ok()) << made.error().full();
  exec(*raw_, "delete from sync_history");
  apply({remote("space_type.create", other, {{"name", "Other"}, {"isSystem", true}}, 11)});
  EXPECT_EQ(history(other), "");
}

TEST_F(SyncApply, ItemCreateAttachDetachAndSpaceRules) {
  // Creation with nothing but a body takes every default.
  apply({remote("item.create", "item_r", {{"body", "hello"}}, 1)});
  EXPECT_EQ(scalar(*raw_,
                   "select json_array(body_format, status, kind, queue_id, space_id, sort_key, source, "
                   "created_at, updated_at, starred_at) from items where id = 'item_r'"),
            R"(["plain","inbox","plain","inbox","space_general","2026-02-01T10:00:00+00:00:item_r","sync",)"
            R"("2026-02-01T10:00:00+00:00","2026-02-01T10:00:00+00:00",null])");
  // A repeated creation (a device that sent its records to the vault again)
  // changes each field as that field's own operation would, and replaces the
  // attachment rows.
  json asset = {{"id", "asset_1"},
                {"itemId", "item_r"},
                {"kind", "file"},
                {"captureMode", "file"},
                {"mimeType", "text/plain"},
                {"filename", "a.txt"},
                {"relativePath", "assets/items/item_r/a.txt"},
                {"sizeBytes", 3},
                {"sha256", "00"},
                {"width", 0},
                {"height", 0},
                {"createdAt", kAt}};
  apply({remote("item.create", "item_r", {{"body", "other"}, {"assets", json::array({asset})}}, 2)});
  EXPECT_EQ(item_column("item_r", "body"), "other");
  EXPECT_EQ(history("item_r"), "body=hello");
  EXPECT_EQ(scalar(*raw_, "select count(*) from item_assets where item_id = 'item_r'"), "1");
  // A field changed here and not yet sent keeps the local value.
  ASSERT_TRUE(store().set_item_starred("item_r", true).ok());
  apply({remote("item.create", "item_r", {{"body", "other"}, {"starredAt", nullptr}}, 3)});
  EXPECT_EQ(scalar(*raw_, "select count(*) from item_assets where item_id = 'item_r'"), "0");
  EXPECT_NE(item_column("item_r", "starred_at"), "<null>");
  // Attach and detach bump the update time only when given one; for a missing item they do nothing.
  apply({remote("item.attach_assets", "item_r", {{"assets", json::array({asset})}, {"updatedAt", "u1"}}, 4),
         remote("item.detach_asset", "item_r", {{"assetId", "asset_1"}}, 5),
         remote("item.attach_assets", "item_missing", {{"assets", json::array({asset})}}, 6),
         remote("item.detach_asset", "item_missing", json::object(), 7)});
  EXPECT_EQ(item_column("item_r", "updated_at"), "u1");
  EXPECT_EQ(scalar(*raw_, "select count(*) from item_assets"), "0");

  // Spaces: an unknown type becomes "Other"; a repeated creation renames; names normalise.
  apply({remote("space.create", "space_r", {{"name", "Work"}, {"spaceTypeId", "space_type_nope"}}, 8),
         remote("space.create", "space_r", {{"name", "Ignored"}}, 9),
         remote("space.rename", "space_r", {{"name", "  Big ÄRGER "}}, 10),
         remote("space.rename", "space_none", {{"name", "x"}}, 11)});
  EXPECT_EQ(scalar(*raw_, "select json_array(name, normalized_name, space_type_id) from spaces where id = 'space_r'"),
            R"(["  Big ÄRGER ","big ärger","space_type_other"])");
  EXPECT_EQ(history("space_r"), "name=Work;name=Ignored");
  EXPECT_EQ(history("space_none"), "");

  // Space Types: a sort order that is no integer takes the next free one; archive moves Spaces to "Other".
  const std::string next = scalar(*raw_, "select max(sort_order) + 10 from space_types");
  apply({remote("space_type.create", "space_type_r", {{"name", "Mine"}, {"sortOrder", 2.5}}, 12),
         remote("space.update_type", "space_r", {{"spaceTypeId", "space_type_r"}}, 13),
         remote("space_type.archive", "space_type_r", json::object(), 14)});
  EXPECT_EQ(scalar(*raw_, "select sort_order from space_types where id = 'space_type_r'"), next);
  EXPECT_EQ(scalar(*raw_, "select space_type_id from spaces where id = 'space_r'"), "space_type_other");
  EXPECT_EQ(history("space_r"), "name=Work;name=Ignored;spaceTypeId=space_type_other;spaceTypeId=space_type_r");

  // A replacement archived meanwhile sends the Spaces to "Other", journalled as this device's own move.
  apply({remote("space_type.create", "space_type_s", {{"name", "Second"}}, 15),
         remote("space.update_type", "space_r", {{"spaceTypeId", "space_type_s"}}, 16),
         remote("space_type.archive", "space_type_s", {{"replacementSpaceTypeId", "space_type_r"}}, 17)});
  EXPECT_EQ(scalar(*raw_, "select space_type_id from spaces where id = 'space_r'"), "space_type_other");
  EXPECT_EQ(scalar(*raw_, "select status from space_types where id = 'space_type_s'"), "archived");
  EXPECT_EQ(scalar(*raw_,
                   "select op_type || ' ' || json_extract(payload, '$.spaceTypeId') from op_log "
                   "where entity_id = 'space_r' and sync_status = 'pending'"),
            "space.update_type space_type_other");
}

// Two records under one name: the system one, else the earlier made, else the
// smaller id keeps it; the other is renamed and written to history. Nothing
// is journalled: every device that applies the page settles alike.
TEST_F(SyncApply, NameClashesSettleByOneRule) {
  struct Case {
    const char* what;
    std::vector<SyncEvent> page;
    std::vector<std::pair<const char*, const char*>> names;  // id, name afterwards
    const char* renamed;                                     // the record the rule renamed
    const char* history;                                     // of that record
  };
  const auto made_at = [](SyncEvent e, std::string at) {
    e.payload["createdAt"] = std::move(at);
    return e;
  };
  const std::vector<Case> cases{
      {"a new Space named like General",
       {remote("space.create", "space_x", {{"name", " GENERAL "}}, 2)},
       {{"space_general", "General"}, {"space_x", "GENERAL (2)"}},
       "space_x",
       "name= GENERAL "},
      {"an earlier remote Space takes the name from a later local one",
       {made_at(remote("space.create", "space_a", {{"name", "local"}}, 2), "2000-01-01T00:00:00+00:00")},
       {{"space_a", "local"}, {"space_local", "Local (2)"}},
       "space_local",
       "name=Local"},
      {"same creation time: the smaller id keeps the name",
       {made_at(remote("space.create", "space_m", {{"name", "Twin"}}, 2), "2030-01-01T00:00:00+00:00"),
        made_at(remote("space.create", "space_k", {{"name", "twin"}}, 3), "2030-01-01T00:00:00+00:00")},
       {{"space_k", "twin"}, {"space_m", "Twin (2)"}},
       "space_m",
       "name=Twin"},
      {"a rename into a taken name gets the next free number",
       {remote("space.create", "space_n", {{"name", "Local (2)"}}, 2),
        made_at(remote("space.create", "space_p", {{"name", "Elsewhere"}}, 3), "2030-01-01T00:00:00+00:00"),
        remote("space.rename", "space_p", {{"name", "LOCAL"}}, 4)},
       {{"space_local", "Local"}, {"space_n", "Local (2)"}, {"space_p", "LOCAL (3)"}},
       "space_p",
       "name=Elsewhere;name=LOCAL"},
      {"a Space Type named like a system type",
       {remote("space_type.create", "space_type_x", {{"name", "other"}}, 2)},
       {{"space_type_other", "Other"}, {"space_type_x", "other (2)"}},
       "space_type_x",
       "name=other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(*raw_,
         "delete from spaces where is_system = 0; delete from space_types where is_system = 0; "
         "delete from op_log; delete from sync_history; delete from sync_state");
    auto local = store_->create_space_with_type("Local", "space_type_other");
    ASSERT_TRUE(local.ok());
    exec(*raw_, "update spaces set id = 'space_local' where id = '" + local->id + "'");
    push_all(1);
    apply(c.page);
    for (const auto& [id, name] : c.names) {
      EXPECT_EQ(scalar(*raw_, std::string("select name from spaces where id = '") + id +
                                  "' union all select name from space_types where id = '" + id + "'"),
                name);
    }
    EXPECT_EQ(scalar(*raw_, "select count(*) from op_log where sync_status = 'pending'"), "0");
    EXPECT_EQ(history(c.renamed), c.history);
  }
}

// A suffix never breaks the name rule: the chosen part is cut (in scalar
// values, a blank left at the cut dropped) so the whole has at most 80, and
// the user can rename the record to the name it shows.
TEST_F(SyncApply, ASuffixedNameKeepsToEightyCharacters) {
  const std::string accented = [] {
    std::string out;
    for (int i = 0; i < 80; ++i) out += "\u00e9";
    return out;
  }();
  const std::string spaced = std::string(75, 'a') + " " + std::string(4, 'b');
  struct Case {
    const char* what;
    std::string chosen;
    std::string given;
  };
  const std::vector<Case> cases{
      {"two-byte characters", accented, accented.substr(0, 76 * 2) + " (2)"},
      {"a blank at the cut", spaced, std::string(75, 'a') + " (2)"},
  };
  std::int64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(*raw_, "delete from spaces where is_system = 0; delete from op_log; delete from sync_state");
    apply(
        {remote("space.create", "space_first", {{"name", c.chosen}, {"createdAt", "2000-01-01T00:00:00+00:00"}}, ++seq),
         remote("space.create", "space_second", {{"name", c.chosen}, {"createdAt", "2001-01-01T00:00:00+00:00"}},
                ++seq)});
    const std::string given = scalar(*raw_, "select name from spaces where id = 'space_second'");
    EXPECT_EQ(given, c.given);
    EXPECT_LE(support::text::scalar_count(given), kMaxNameCharacters);
    EXPECT_TRUE(sync_apply::may_be_given_for(given, c.chosen));
    EXPECT_FALSE(sync_apply::may_be_given_for(given, "other"));
    auto renamed = store_->rename_space("space_second", given);
    EXPECT_TRUE(renamed.ok()) << renamed.error().full();
  }
  EXPECT_FALSE(sync_apply::may_be_given_for("Work (02)", "Work"));
  EXPECT_TRUE(sync_apply::may_be_given_for("Work (12)", " Work "));
}

// A later remote rename of a record the rule renamed gives it the new name.
TEST_F(SyncApply, LaterRemoteRenameReplacesASettledName) {
  apply({remote("space.create", "space_x", {{"name", "General"}}, 2)});
  ASSERT_EQ(scalar(*raw_, "select name from spaces where id = 'space_x'"), "General (2)");
  apply({remote("space.rename", "space_x", {{"name", "Chosen"}}, 3)});
  EXPECT_EQ(scalar(*raw_, "select name from spaces where id = 'space_x'"), "Chosen");
  EXPECT_EQ(scalar(*raw_, "select count(*) from op_log where sync_status = 'pending'"), "0");
}

// A snapshot carries the names chosen, not the ones the rule gave, so that a
// device that applies it (again) settles them alike and none nests a suffix.
TEST_F(SyncApply, SnapshotCarriesChosenNames) {
  auto first = remote("space.create", "space_a", {{"name", "Work"}, {"createdAt", "2000-01-01T00:00:00+00:00"}}, 2);
  auto second = remote("space.create", "space_b", {{"name", "work"}, {"createdAt", "2001-01-01T00:00:00+00:00"}}, 3);
  apply({second, first});
  const std::string names =
      "select group_concat(name, ';') from (select name from spaces where id in "
      "('space_a', 'space_b') order by id)";
  ASSERT_EQ(scalar(*raw_, names), "Work;work (2)");
  auto snap = store_->build_sync_snapshot();
  ASSERT_TRUE(snap.ok());
  const auto b =
      std::find_if(snap->spaces.begin(), snap->spaces.end(), [](const Space& s) { return s.id == "space_b"; });
  ASSERT_NE(b, snap->spaces.end());
  EXPECT_EQ(b->name, "work");
  ASSERT_TRUE(store_->apply_sync_snapshot(*snap).ok());
  EXPECT_EQ(scalar(*raw_, names), "Work;work (2)");
  // The name left by the record that held it passes to the next.
  apply({remote("space.rename", "space_a", {{"name", "Done"}}, 4)});
  EXPECT_EQ(scalar(*raw_, names), "Done;work");
  EXPECT_EQ(history("space_b"), "name=work;name=work (2)");
}

TEST_F(SyncApply, SpaceChangesFollowTheLocalChangeRule) {
  auto space = store_->create_space_with_type("Local", "space_type_other");
  ASSERT_TRUE(space.ok());
  push_all(1);                                                // a create still to send would win over every field
  ASSERT_TRUE(store_->rename_space(space->id, "Mine").ok());  // pending
  apply({remote("space.rename", space->id, {{"name", "Theirs"}}, 3),
         remote("space.archive", space->id, json::object(), 4)});
  EXPECT_EQ(scalar(*raw_, "select name || '/' || status from spaces where id = '" + space->id + "'"), "Mine/archived");
  push_all(10);
  apply({remote("space.rename", space->id, {{"name", "Later"}}, 11)});
  EXPECT_EQ(scalar(*raw_, "select name from spaces where id = '" + space->id + "'"), "Later");
  EXPECT_EQ(history(space->id), "name=Mine");
}

// A restore made here after a type's archive keeps the type active, but the
// archive still moves the Spaces it held then, as on every device that
// applies the two in the service's order.
TEST_F(SyncApply, AnArchiveMovesItsSpacesWhenALaterLocalRestoreKeepsTheTypeActive) {
  apply({remote("space_type.create", "space_type_t", {{"name", "Trips"}}, 1),
         remote("space_type.create", "space_type_r", {{"name", "Done"}}, 2),
         remote("space_type.archive", "space_type_t", json::object(), 3),
         remote("space.create", "space_s", {{"name", "S"}, {"spaceTypeId", "space_type_other"}}, 4)});
  ASSERT_TRUE(store_->restore_space_type("space_type_t").ok());  // pending
  apply({remote("space.update_type", "space_s", {{"spaceTypeId", "space_type_t"}}, 5),
         remote("space_type.archive", "space_type_t", {{"replacementSpaceTypeId", "space_type_r"}}, 6)});
  EXPECT_EQ(scalar(*raw_, "select status from space_types where id = 'space_type_t'"), "active");
  EXPECT_EQ(scalar(*raw_, "select space_type_id from spaces where id = 'space_s'"), "space_type_r");
  EXPECT_EQ(history("space_s"), "spaceTypeId=space_type_other;spaceTypeId=space_type_t");
}

TEST_F(SyncApply, SnapshotMergesInOneTransaction) {
  auto local = store_->create_space_with_type("Only here", "space_type_other");
  ASSERT_TRUE(local.ok());
  const ConsumableItem item = capture("local body");
  auto snap = store_->build_sync_snapshot();
  ASSERT_TRUE(snap.ok());

  SyncSnapshot remote_snap;
  remote_snap.space_types = snap->space_types;
  Space shared = snap->spaces.at(0);
  remote_snap.spaces = {
      Space{"space_remote", "Remote", "space_type_missing", SpaceStatus::archived, false, "c", "u", "a"}};
  ConsumableItem remote_item = item;
  remote_item.body = "remote body";
  remote_item.created_at = "ignored";
  remote_item.assets.clear();
  remote_snap.items = {remote_item};
  ASSERT_TRUE(store_->apply_sync_snapshot(remote_snap).ok());
  EXPECT_EQ(scalar(*raw_, "select space_type_id || '/' || status from spaces where id = 'space_remote'"),
            "space_type_other/archived");
  EXPECT_EQ(scalar(*raw_, "select count(*) from spaces where id = '" + local->id + "'"), "1");
  EXPECT_EQ(item_column(item.id, "body || '/' || created_at"), "remote body/" + item.created_at);

  const std::string before = dump();
  SyncSnapshot flag_change;
  flag_change.space_types = snap->space_types;
  flag_change.space_types.at(0).is_system = false;
  flag_change.items = {remote_item};
  flag_change.items[0].body = "must not stay";
  // Items come last, so the failing type is met first; nothing of the snapshot remains.
  std::swap(flag_change.space_types.front(), flag_change.space_types.back());
  auto refused = store_->apply_sync_snapshot(flag_change);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "apply snapshot space type");
  EXPECT_NE(refused.error().full().find("space type system flag cannot be changed"), std::string::npos);
  EXPECT_EQ(dump(), before);

  SyncSnapshot newer;
  newer.payload_version = 7;
  auto upgrade = store_->apply_sync_snapshot(newer);
  ASSERT_FALSE(upgrade.ok());
  EXPECT_EQ(upgrade.error().outermost(), "client upgrade required for sync payload version 7");
}

// A repeated creation replaces the attachment list, but an attachment this
// device attached or detached after it, in the service's order, stays so.
TEST_F(SyncApply, RepeatedCreateKeepsLaterLocalAttachmentChanges) {
  const auto item = capture("local");
  push_all(1);
  auto gone = store_->attach_assets_to_item(item.id, {testing::file_draft("gone.txt")});
  ASSERT_TRUE(gone.ok()) << gone.error().full();
  push_all(2);
  const ItemAsset gone_asset = gone->assets.at(0);
  // After the create below, in the service's order.
  ASSERT_TRUE(store_->attach_assets_to_item(item.id, {testing::file_draft("kept.txt")}).ok());
  ASSERT_TRUE(store_->detach_asset_from_item(item.id, gone_asset.id).ok());
  push_all(11);
  // Sent by a device that saw the first attach only.
  apply({remote("item.create", item.id, {{"body", "local"}, {"assets", json::array({item_asset_to_value(gone_asset)})}},
                10)});
  EXPECT_EQ(scalar(*raw_, "select group_concat(filename) from item_assets where item_id = '" + item.id + "'"),
            "kept.txt");
}

// A pushed row keeps what later pulls read (its id, order, type, record,
// time, server sequence, attachment ids) and no body.
TEST_F(SyncApply, PushedRowsKeepNoBodyAndTheRulesStillHold) {
  const auto item = capture("first");
  ASSERT_TRUE(store_->update_item_body(item.id, "second").ok());
  ASSERT_TRUE(store_->set_item_starred(item.id, true).ok());
  auto attached = store_->attach_assets_to_item(item.id, {testing::file_draft("kept.txt")});
  ASSERT_TRUE(attached.ok()) << attached.error().full();
  // A row an earlier version marked pushed with its body.
  exec(*raw_,
       "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, payload_version, "
       "sync_status, server_seq) values ('op_old', 'item', '" +
           item.id + "', 'item.update_body', '{\"body\":\"old\",\"updatedAt\":\"t\"}', '" + kAt +
           "', 'op_old', 6, 'synced', 1)");
  const std::string kept_columns =
      "select group_concat(op_type || ' ' || entity_id || ' ' || created_at, ',') from (select * from op_log "
      "order by rowid)";
  const std::string before = scalar(*raw_, kept_columns);
  const std::string own_edit = store_->list_pending_sync_events().value().at(1).client_op_id;
  push_all(2);

  EXPECT_EQ(scalar(*raw_, kept_columns), before);
  EXPECT_EQ(scalar(*raw_,
                   "select group_concat(op_type || ' ' || server_seq || ' ' || sync_status || ' ' || "
                   "coalesce(json_type(payload, '$.body'), 'no body'), ',') from (select * from op_log "
                   "where id != 'op_old' order by rowid)"),
            "item.create 2 synced no body,item.update_body 3 synced no body,item.update_star 4 synced no body,"
            "item.attach_assets 5 synced no body");
  EXPECT_EQ(scalar(*raw_, "select payload from op_log where id = 'op_old'"), R"({"updatedAt":"t"})");
  EXPECT_EQ(scalar(*raw_,
                   "select json_extract(payload, '$.spaceId') || ' ' || json_array_length(payload, '$.assets') "
                   "from op_log where op_type = 'item.create'"),
            "space_general 0");
  EXPECT_EQ(scalar(*raw_,
                   "select json_extract(payload, '$.assets[0].id') from op_log where op_type = "
                   "'item.attach_assets'"),
            attached->assets.at(0).id);

  auto own = remote("item.update_body", item.id, {{"body", "echo"}}, 3);
  own.client_op_id = own_edit;
  apply({own, remote("item.update_body", item.id, {{"body", "older remote"}}, 2)});
  EXPECT_EQ(item_column(item.id, "body"), "second");
  apply({remote("item.detach_asset", item.id, {{"assetId", attached->assets.at(0).id}}, 4)});
  EXPECT_EQ(scalar(*raw_, "select count(*) from item_assets where item_id = '" + item.id + "'"), "1");
  apply({remote("item.update_body", item.id, {{"body", "newer remote"}}, 6)});
  EXPECT_EQ(item_column(item.id, "body"), "newer remote");
}

// Each edit carries the whole body; once pushed, none stays in the journal.
// (A hundred pushed edits of a 1 MB note leave about 6.4 MB; bench/journal_bench.)
TEST_F(SyncApply, ManyPushedEditsOfALargeNoteLeaveASmallFile) {
  constexpr std::size_t kBody = 256 * 1024;
  constexpr int kEdits = 24;
  const auto item = capture("draft");
  std::int64_t seq = 1;
  push_all(seq++);
  for (int edit = 0; edit < kEdits; ++edit) {
    std::string body = "edit " + std::to_string(edit) + " ";
    body.resize(kBody, 'x');
    ASSERT_TRUE(store_->update_item_body(item.id, body).ok());
    push_all(seq++);
  }
  testing::fold_log(*raw_);
  std::uintmax_t bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(db().string() + suffix, ec);
    if (!ec) bytes += size;
  }
  // The item's body with its search index and the pages SQLite keeps free.
  EXPECT_LT(bytes, 8 * kBody);
  EXPECT_EQ(scalar(*raw_, "select count(*) from op_log where sync_status = 'synced'"), std::to_string(kEdits + 1));
}

// The times a pulled page writes of its own (history rows, a settling move)
// come from the store's clock.
using SyncApplyClock = testing::FixedClockStoreFixture;

TEST_F(SyncApplyClock, HistoryAndSettlementsCarryTheStoresClockTimes) {
  using namespace std::chrono;  // NOLINT(google-build-using-namespace)
  QuenvaleStore& store = *store_;
  auto& raw = raw_;
  auto item = store.capture_item_with_assets("local", std::nullopt, std::nullopt, "test", {});
  ASSERT_TRUE(item.ok()) << item.error().full();
  auto pending = store.list_pending_sync_events();
  ASSERT_TRUE(pending.ok() && pending->size() == 1);
  ASSERT_TRUE(store.mark_sync_events_pushed({{pending->at(0).client_op_id, 1}}).ok());

  clock_.advance(1h);
  // The replacement is archived first, so the Space goes to "Other" as this device's own move.
  auto applied = store.apply_sync_events(
      {remote("item.update_body", item->id, {{"body", "remote"}}, 2),
       remote("space_type.create", "space_type_a", {{"name", "A"}}, 3),
       remote("space_type.create", "space_type_b", {{"name", "B"}}, 4),
       remote("space.create", "space_s", {{"name", "S"}, {"spaceTypeId", "space_type_a"}}, 5),
       remote("space_type.archive", "space_type_b", json::object(), 6),
       remote("space_type.archive", "space_type_a", {{"replacementSpaceTypeId", "space_type_b"}}, 7)});
  ASSERT_TRUE(applied.ok()) << applied.error().full();
  EXPECT_EQ(scalar(*raw, "select created_at || ' ' || expires_at from sync_history where field_name = 'body'"),
            "2026-03-01T10:15:02+00:00 2026-05-30T10:15:02+00:00");
  EXPECT_EQ(scalar(*raw, "select space_type_id || ' ' || updated_at from spaces where id = 'space_s'"),
            "space_type_other 2026-03-01T10:15:02+00:00");
  EXPECT_EQ(scalar(*raw,
                   "select json_extract(payload, '$.updatedAt') from op_log "
                   "where entity_id = 'space_s' and sync_status = 'pending'"),
            "2026-03-01T10:15:02+00:00");
}

}  // namespace
}  // namespace quenvale::core
