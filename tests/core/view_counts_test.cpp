// The counts behind the list views and the sync status, kept as rows change,
// checked against counting the rows afresh after every kind of write.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/local_migrations.hpp"
#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using testing::exec;
using testing::scalar;

// One fixed time for rows and events made by the tests, so that they do not depend on the clock.
constexpr const char* kAt = "2026-02-01T10:00:00+00:00";

// Each view's rows as the list selects them, written out here on their own.
constexpr std::pair<const char*, const char*> kViews[] = {
    {"inbox", "queue_id = 'inbox' and status != 'deleted'"},
    {"questions", "queue_id = 'questions' and status != 'deleted'"},
    {"starred", "status != 'deleted' and starred_at is not null"},
    {"trash", "status = 'deleted'"},
};

// At most one of the two is set by filters(), and neither set means no filter. fresh() looks at
// the Space first and uses the Space Type only when no Space is given.
struct Filter {
  std::optional<std::string> space_id;
  std::optional<std::string> space_type_id;
};

// Any name other than the first three gives the trash figure, so a view added to kViews needs its
// own line here or it would be compared with the wrong count.
std::int64_t view_of(const ViewCounts& counts, std::string_view view) {
  if (view == "inbox") return counts.inbox;
  if (view == "questions") return counts.questions;
  if (view == "starred") return counts.starred;
  return counts.trash;
}

// Makes changes mostly through store_ and counts rows through raw_, so the expected figures come
// from the rows themselves and not from the store's own answer.
class MaintainedCounts : public testing::StoreFixture {
 protected:
  std::string sql(const std::string& q) { return scalar(*raw_, q); }

  // A failed capture is recorded and gives back an empty item, so the test runs on with an empty
  // id. A body with a leading "?" is how these tests make a question.
  ConsumableItem capture(const std::string& body, std::optional<std::string> space = std::nullopt) {
    auto item = store_->capture_item_with_assets(body, std::nullopt, std::move(space), "test", {});
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.ok() ? item.value() : ConsumableItem{};
  }

  std::string new_space(const std::string& name, const std::string& type_id) {
    auto space = store_->create_space_with_type(name, type_id);
    EXPECT_TRUE(space.ok()) << space.error().full();
    return space.ok() ? space->id : std::string();
  }

  // Builds an event as if another device had sent it. The counter gives each one its own operation
  // id and a rising server number: the first is op_remote_1 with 1001, above the small numbers
  // handed out when the journal is acknowledged.
  SyncEvent remote(std::string type, std::string entity_id, json payload) {
    SyncEvent e;
    e.client_op_id = "op_remote_" + std::to_string(++remote_ops_);
    e.op_type = std::move(type);
    // The part before the dot, so "item.update_star" gives "item". It reads e.op_type because the
    // parameter has already been moved from.
    e.entity_type = e.op_type.substr(0, e.op_type.find('.'));
    e.entity_id = std::move(entity_id);
    e.payload = std::move(payload);
    e.payload_version = 6;
    e.client_created_at = kAt;
    e.server_seq = 1000 + remote_ops_;
    return e;
  }

  // No filter, every Space id that a Space or an item names (and one that
  // neither does), every Space Type.
  std::vector<Filter> filters() {
    // Starts with one Filter that has nothing set, which stands for the unfiltered view.
    std::vector<Filter> out{{}};
    // A set, because most ids turn up both as a Space and in an item. Items are searched too,
    // since a row may name a Space that has no row of its own.
    std::set<std::string> spaces{"space_nowhere"};
    for (const char* q : {"select id from spaces", "select distinct space_id from items"}) {
      auto stmt = raw_->prepare(q);
      EXPECT_TRUE(stmt.ok());
      for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) spaces.insert(stmt->text(0).value());
    }
    for (const auto& id : spaces) out.push_back({id, std::nullopt});
    auto types = raw_->prepare("select id from space_types");
    EXPECT_TRUE(types.ok());
    for (auto row = types->step(); row.ok() && row.value(); row = types->step()) {
      out.push_back({std::nullopt, types->text(0).value()});
    }
    return out;
  }

  // Counts the rows by plain SQL. A Space Type covers only its active Spaces, so items of an
  // archived Space drop out of the type's figure but are still counted when that Space is asked
  // for by id.
  std::int64_t fresh(const char* predicate, const Filter& filter) {
    std::string q = std::string("select count(*) from items where ") + predicate;
    if (filter.space_id) {
      q += " and space_id = " + quoted(*filter.space_id);
    } else if (filter.space_type_id) {
      q += " and space_id in (select id from spaces where status = 'active' and space_type_id = " +
           quoted(*filter.space_type_id) + ")";
    }
    return std::stoll(sql(q));
  }

  // Adds the quotes and nothing else, so the text itself must hold no single quote. The ids used
  // here hold none.
  static std::string quoted(const std::string& text) { return "'" + text + "'"; }

  // Every maintained figure equals a fresh count of the rows.
  void expect_counts_match(const std::string& step) {
    SCOPED_TRACE(step);
    for (const auto& filter : filters()) {
      SCOPED_TRACE(filter.space_id.value_or("-") + " / " + filter.space_type_id.value_or("-"));
      // An item can name a Space that is not in the table. Asking for that Space must then fail
      // with "space not found", even though a fresh count would find rows.
      const bool unknown_space =
          filter.space_id && sql("select count(*) from spaces where id = " + quoted(*filter.space_id)) == "0";
      auto counts = store_->count_items(filter.space_id, filter.space_type_id);
      if (unknown_space) {
        ASSERT_FALSE(counts.ok());
        EXPECT_EQ(counts.error().outermost(), "space not found");
        continue;
      }
      ASSERT_TRUE(counts.ok()) << counts.error().full();
      for (const auto& [view, predicate] : kViews) {
        SCOPED_TRACE(view);
        const std::int64_t expected = fresh(predicate, filter);
        EXPECT_EQ(view_of(*counts, view), expected);
        // Asks for a page of 1, so the total has to be the size of the whole view and cannot be
        // taken from the rows returned.
        auto page = store_->list_items_page(view, filter.space_id, filter.space_type_id, 1, std::nullopt);
        ASSERT_TRUE(page.ok()) << page.error().full();
        EXPECT_EQ(page->total, expected);
      }
    }
    // The pending figure is compared with the journal's rows first, and the sync status must then
    // report the same number.
    auto pending = store_->count_pending_sync_events();
    ASSERT_TRUE(pending.ok()) << pending.error().full();
    EXPECT_EQ(std::to_string(*pending), sql("select count(*) from op_log where sync_status = 'pending'"));
    auto status = store_->sync_status();
    ASSERT_TRUE(status.ok()) << status.error().full();
    EXPECT_EQ(status->pending_count, *pending);
  }

  int remote_ops_ = 0;
};

// Runs one long history on a single store and compares the figures after each step, so a count
// that drifts is reported under the name of the step that caused it. Later steps use ids and
// Spaces made by earlier ones, so their order matters.
TEST_F(MaintainedCounts, EqualAFreshCountAfterEveryKindOfWrite) {
  auto type = store_->create_space_type("Projects");
  ASSERT_TRUE(type.ok()) << type.error().full();
  const std::string type_id = type->id;
  // Declared outside the steps because the lambdas hold references to them. The first step fills
  // them in and later ones read them.
  std::string work;
  std::string home;
  std::vector<std::string> ids;

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"captures into three Spaces and both queues",
       [&] {
         work = new_space("Work", type_id);
         home = new_space("Home", std::string(kOtherSpaceTypeId));
         // Positions matter from here on: 0 names no Space, 1 and 2 (a question) are in Work, 3 is
         // in Home, and 4 is a question that names no Space.
         ids.push_back(capture("first").id);
         ids.push_back(capture("second", work).id);
         ids.push_back(capture("? a question", work).id);
         ids.push_back(capture("third", home).id);
         ids.push_back(capture("? another question").id);
       }},
      {"star, star again, unstar",
       [&] {
         ASSERT_TRUE(store_->set_item_starred(ids[0], true).ok());
         ASSERT_TRUE(store_->set_item_starred(ids[2], true).ok());
         ASSERT_TRUE(store_->set_item_starred(ids[3], true).ok());
         // Starring an item that already has a star must not count it twice. If it did, the unstar
         // that follows would leave the figure one too high.
         ASSERT_TRUE(store_->set_item_starred(ids[3], true).ok());
         ASSERT_TRUE(store_->set_item_starred(ids[3], false).ok());
       }},
      {"move to another Space", [&] { ASSERT_TRUE(store_->update_item_space(ids[0], work).ok()); }},
      {"delete a starred item and a question, restore one",
       [&] {
         // Item 0 has a star, so deleting it must lower the starred figure as well as raise the
         // trash. Item 4 goes there and back, and its queue must end as it began.
         ASSERT_TRUE(store_->delete_item(ids[0]).ok());
         ASSERT_TRUE(store_->delete_item(ids[4]).ok());
         ASSERT_TRUE(store_->restore_item(ids[4]).ok());
       }},
      {"body edits collapse in the journal",
       [&] {
         ASSERT_TRUE(store_->update_item_body(ids[1], "second, edited").ok());
         ASSERT_TRUE(store_->update_item_body(ids[1], "second, edited again").ok());
       }},
      {"purge from the Trash", [&] { exec(*raw_, "delete from items where id = " + quoted(ids[0])); }},
      {"archive a Space and move a Space to another type",
       [&] {
         // Neither change writes to an item, yet the figures by Space Type shift: Home's items
         // leave the count of their type, and Work's leave one type and come back. A count that
         // followed item writes alone would miss this.
         ASSERT_TRUE(store_->archive_space(home).ok());
         ASSERT_TRUE(store_->update_space_type(work, std::string(kOtherSpaceTypeId)).ok());
         ASSERT_TRUE(store_->update_space_type(work, type_id).ok());
       }},
      {"push and acknowledge the journal",
       [&] {
         auto pending = store_->list_pending_sync_events_after(3, std::nullopt);
         ASSERT_TRUE(pending.ok());
         std::vector<SyncPushAck> acks;
         std::int64_t seq = 1;
         // Acknowledges just the events this call returned, numbered from 1. The pending figure
         // has to fall by the rows that change and by no others.
         for (const auto& e : pending->events) acks.push_back({e.client_op_id, seq++});
         ASSERT_TRUE(store_->mark_sync_events_pushed(acks).ok());
       }},
      {"remote creates, deletes, stars, moves",
       [&] {
         // The events are built in the order written, so their server numbers rise in the same
         // order. Item 1 is created, starred and moved on, item 2 goes from questions to the
         // trash, and item 3 names a Space that this test never made.
         auto applied = store_->apply_sync_events({
             remote("item.create", "item_remote_1", {{"body", "from afar"}, {"spaceId", work}}),
             remote("item.create", "item_remote_2",
                    {{"body", "a remote question"}, {"queueId", "questions"}, {"kind", "question"}}),
             remote("item.update_star", "item_remote_1", {{"starredAt", kAt}, {"updatedAt", kAt}}),
             remote("item.delete", "item_remote_2", {{"deletedAt", kAt}, {"updatedAt", kAt}}),
             remote("item.update_space", "item_remote_1", {{"toSpaceId", "space_general"}, {"updatedAt", kAt}}),
             remote("item.create", "item_remote_3", {{"body", "to a Space not here"}, {"spaceId", "space_far"}}),
         });
         ASSERT_TRUE(applied.ok()) << applied.error().full();
       }},
      {"a snapshot moves a held item to the other queue",
       [&] {
         // Home is archived by now but still lists by its id. The item found there is number 3,
         // the only one captured into it.
         auto held = store_->list_items_page("inbox", home, std::nullopt, 1, std::nullopt);
         ASSERT_TRUE(held.ok());
         ASSERT_EQ(held->items.size(), 1u);
         ConsumableItem item = held->items.front();
         item.queue_id = QueueId::questions;
         item.kind = ItemKind::question;
         item.updated_at = "2027-01-01T00:00:00+00:00";
         SyncSnapshot snapshot;
         snapshot.created_at = kAt;
         snapshot.items.push_back(item);
         auto merged = store_->apply_sync_snapshot(snapshot);
         ASSERT_TRUE(merged.ok()) << merged.error().full();
       }},
      {"plain SQL writes: queue change, a row without a Space row",
       [&] {
         // These writes go round the store, so the figures can only stay right if the database
         // keeps them itself through its triggers.
         exec(*raw_, "update items set queue_id = 'questions' where id = " + quoted(ids[1]));
         // The orphan is starred and in the inbox, so it counts in the unfiltered views. Its Space
         // has no row, so it belongs to no Space Type, and asking for that Space must be refused.
         exec(*raw_,
              "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
              "created_at, updated_at, starred_at) values ('item_orphan', 'x', 'plain', 'inbox', 'plain', 'inbox', "
              "'space_gone', 'k', 'test', 't', 't', 't')");
       }},
      {"start over", [&] { ASSERT_TRUE(store_->start_sync_over("a new vault").ok()); }},
      {"backup import replaces everything",
       [&] {
         BackupArchiveData data;
         Space space;
         space.id = "space_b";
         space.name = "From backup";
         space.space_type_id = type_id;
         space.created_at = space.updated_at = "c";
         data.spaces.push_back(space);
         for (int n = 0; n < 4; ++n) {
           ConsumableItem item;
           item.id = "item_b" + std::to_string(n);
           item.body = "restored";
           item.body_format = "plain";
           // Items 0 and 2 go to the imported Space, 1 and 3 to the General one. Item 1 has a
           // star, item 2 is deleted and item 3 is a question, so four rows touch all the views.
           item.space_id = n % 2 == 0 ? "space_b" : "space_general";
           item.sort_key = "k" + std::to_string(n);
           item.source = "backup";
           item.created_at = item.updated_at = kAt;
           if (n == 1) item.starred_at = kAt;
           if (n == 2) {
             item.status = ItemStatus::deleted;
             item.deleted_at = kAt;
           }
           if (n == 3) item.queue_id = QueueId::questions;
           data.items.push_back(item);
         }
         auto replaced = store_->replace_with_backup_data(data);
         ASSERT_TRUE(replaced.ok()) << replaced.error().full();
       }},
      {"captures after the import", [&] { capture("after", std::string("space_b")); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    // An ASSERT inside a step returns only from that lambda. Without this check the loop would go
    // on with ids and Spaces that were never set.
    if (HasFatalFailure()) return;
    expect_counts_match(name);
  }
}

// An import takes the old rows from the counts and adds its own, once each
// rather than row by row: the figures, the chunk versions and the triggers
// end as the rows' own triggers would leave them.
TEST_F(MaintainedCounts, AnImportEndsAsItsRowsOneByOneWould) {
  capture("first");
  capture("? second");
  capture("third");
  // Names and full definitions in a fixed order, as one text. If the import takes triggers away
  // while it works, it must put back the very same ones for this to match.
  const std::string triggers =
      "select group_concat(name || ':' || sql, ';') from (select name, sql from sqlite_master "
      "where type = 'trigger' order by name)";
  const std::string triggers_before = sql(triggers);
  // Per chunk: its version, plus one for each row deleted from it and each added.
  const std::string chunks =
      "select group_concat(chunk || '=' || version, ' ') from (select chunk, version from item_chunk_versions "
      "order by chunk)";
  // Keyed by chunk and sorted, so it lists chunks in the same order as the query above. A chunk
  // not seen before starts at 0.
  std::map<std::int64_t, std::int64_t> expected;
  {
    auto stmt = raw_->prepare("select chunk, version from item_chunk_versions");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) expected[*stmt->integer(0)] += *stmt->integer(1);
    // Shifting by 12 divides the row id by 4,096: row 4095 is in chunk 0 and row 4096 in chunk 1.
    // These are the old rows, each of which the import deletes, so each adds one to its chunk.
    // They have to be counted before the import runs.
    auto rows = raw_->prepare("select rowid >> 12, count(*) from items group by 1");
    ASSERT_TRUE(rows.ok());
    while (*rows->step()) expected[*rows->integer(0)] += *rows->integer(1);
  }
  BackupArchiveData data;       // the import keeps the General Space
  constexpr int kItems = 5000;  // past one chunk of 4,096 rows
  for (int n = 0; n < kItems; ++n) {
    ConsumableItem item;
    item.id = fmt::format("item_{:032x}", n);
    item.body = "restored";
    item.body_format = "plain";
    item.space_id = "space_general";
    item.sort_key = fmt::format("k{:06}", n);
    item.source = "backup";
    item.created_at = item.updated_at = kAt;
    // The steps of 3, 5 and 7 share no factor, so all mixtures of star, deletion and queue occur.
    // Item 52 meets all three conditions: it is a starred question in the trash, and must count as
    // trash alone.
    if (n % 3 == 1) item.starred_at = kAt;
    if (n % 5 == 2) {
      item.status = ItemStatus::deleted;
      item.deleted_at = kAt;
    }
    if (n % 7 == 3) item.queue_id = QueueId::questions;
    data.items.push_back(item);
  }
  auto replaced = store_->replace_with_backup_data(data);
  ASSERT_TRUE(replaced.ok()) << replaced.error().full();
  {
    // The new rows are counted by the row ids they really received, so the expectation does not
    // depend on where numbering starts. If they ran from 1 to 5,000, chunk 0 would get 4,095 and
    // chunk 1 would get 905.
    auto rows = raw_->prepare("select rowid >> 12, count(*) from items group by 1");
    ASSERT_TRUE(rows.ok());
    while (*rows->step()) expected[*rows->integer(0)] += *rows->integer(1);
  }
  // Joined in the same form as the query, such as "0=12 1=3", so that one comparison covers all
  // chunks.
  std::string expected_chunks;
  for (const auto& [chunk, version] : expected) {
    if (!expected_chunks.empty()) expected_chunks += ' ';
    expected_chunks += std::to_string(chunk) + "=" + std::to_string(version);
  }
  EXPECT_EQ(sql("select count(*) from items"), std::to_string(kItems));
  EXPECT_EQ(sql(chunks), expected_chunks);
  EXPECT_EQ(sql(triggers), triggers_before);
  expect_counts_match("after the import");
  // Equal definitions are not proof that counting goes on. One more write shows that later rows
  // still move the figures from where the import left them.
  capture("after the import");
  expect_counts_match("a capture after the import");
}

// A file made before the counts existed, or one that lost a part of them,
// gets them at its next opening, filled from the rows it holds.
TEST_F(MaintainedCounts, AreMadeAndFilledWhenAFileLacksThem) {
  // Each case damages the file in another way and must be repaired by the next opening. Setting
  // inbox to 99 after the trigger is dropped shows that putting the trigger back is not enough:
  // the figures have to be filled again from the rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a file of the schema before",
       "drop trigger item_view_counts_ai; drop trigger item_view_counts_ad; "
       "drop trigger item_view_counts_au; drop trigger op_log_status_counts_ai; "
       "drop trigger op_log_status_counts_ad; drop trigger op_log_status_counts_au; "
       "drop table item_view_counts; drop table op_log_status_counts; "
       "delete from schema_migrations where version = 2; pragma user_version = 1;"},
      {"a lost trigger", "drop trigger item_view_counts_au; update item_view_counts set inbox = 99;"},
      {"a lost table", "drop table op_log_status_counts;"},
  };
  capture("kept");
  ASSERT_TRUE(store_->set_item_starred(capture("starred").id, true).ok());
  ASSERT_TRUE(store_->delete_item(capture("gone").id).ok());
  // The store is closed before the file is changed, so the repair can only come from the opening
  // below.
  store_.reset();
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    exec(*raw_, tamper);
    // Rows written while the counts were missing are counted too.
    exec(*raw_, "update items set status = 'deleted' where body = 'kept'");
    // Puts the row back as it was, so the right figures do not change between cases. What counts
    // is that both writes happened while part of the counting was gone.
    exec(*raw_, "update items set status = 'inbox' where body = 'kept'");
    auto opened = QuenvaleStore::open_at(db());
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    // For the first case this shows that the version, set back to 1, was raised again. In the
    // others it must simply still be the supported one.
    EXPECT_EQ(sql("pragma user_version"), std::to_string(kSupportedSchemaVersion));
    expect_counts_match(name);
    // Closes the file for the next case, which starts from the one just repaired.
    store_.reset();
  }
  // Only the file of the older schema left a copy of itself.
  int snapshots = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string file = entry.path().filename().string();
    // Matches copies made on the way from version 1 only. The other two cases keep their version
    // number and are mended without a copy, so three openings leave one.
    if (file.find(fmt::format(".rollback-v1-to-v{}-", kSupportedSchemaVersion)) != std::string::npos) ++snapshots;
  }
  EXPECT_EQ(snapshots, 1);
}

}  // namespace
}  // namespace quenvale::core
