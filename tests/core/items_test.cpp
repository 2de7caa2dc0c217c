/*
 * Drives a store through capturing, reordering, starring, editing, moving, deleting and restoring
 * items, and checks that each outcome agrees in the returned value, the items table and the op_log
 * journal. Most tests share a fixture that calls the public methods on store_ and reads the rows
 * behind them through raw_, so a result that was returned but not written shows up. Refusals are
 * checked by their exact message and mostly by an unchanged row count. Two further groups pin the
 * stamped times with a manual clock and count how often a long run of captures syncs the disk.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "core/store.hpp"
#include "store_test_support.hpp"
#include "support/time.hpp"
#include "tools/fault_vfs.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using testing::exec;
using testing::scalar;

// Drops the value and keeps only success or error, so calls returning different Result types fit
// one table of std::function<Status()>. The parameter is taken by value so that its error can be
// moved out.
template <class T>
Status status_of(Result<T> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

// Helpers here turn a store call into a plain value, so a test body reads as a sequence of edits.
// A helper that fails records the failure and hands back an empty value, and the test goes on
// running with it.
class ItemEdits : public testing::StoreFixture {
 protected:
  ConsumableItem capture(const std::string& body, std::optional<QueueId> queue = std::nullopt,
                         std::optional<std::string> space = std::nullopt) {
    // Gives no assets and always the source "test", which the row check in the first test expects
    // to find. Failures use EXPECT because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns an item.
    auto item = store_->capture_item_with_assets(body, queue, std::move(space), "test", {});
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.ok() ? item.value() : ConsumableItem{};
  }

  std::string space(const std::string& name) {
    auto created = store_->create_space_with_type(name, kOtherSpaceTypeId);
    EXPECT_TRUE(created.ok()) << created.error().full();
    return created.ok() ? created->id : std::string();
  }

  std::string sql(const std::string& query) { return scalar(*raw_, query); }
  // The count comes back as text: fine for an equality check, but it needs std::stoi before any
  // subtraction.
  std::string op_count() { return sql("select count(*) from op_log"); }

  static std::vector<std::string> ids(const std::vector<ConsumableItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  }
};

TEST_F(ItemEdits, CaptureDerivesKindQueueAndBody) {
  struct Case {
    std::string body;
    std::optional<QueueId> queue;
    ItemKind kind;
    QueueId queue_id;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"  ? ? buy milk  ", QueueId::inbox, ItemKind::question, QueueId::questions, "buy milk"},
      {"?? buy milk", std::nullopt, ItemKind::plain, QueueId::inbox, "?? buy milk"},
      {"?   ", std::nullopt, ItemKind::plain, QueueId::inbox, "?"},
      {"plain note", QueueId::questions, ItemKind::question, QueueId::questions, "plain note"},
      {"\u3000note\u00a0", std::nullopt, ItemKind::plain, QueueId::inbox, "note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto item = capture(c.body, c.queue);
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.queue_id, c.queue_id);
    EXPECT_EQ(item.body, c.stored);
    EXPECT_EQ(item.space_id, kGeneralSpaceId);
    EXPECT_EQ(item.space_name, "General");
    // The key starts with the creation time, so sorting keys as text follows capture order, and
    // the id keeps keys of equal times distinct.
    EXPECT_EQ(item.sort_key, item.created_at + ":" + item.id);
    EXPECT_EQ(item.created_at, item.updated_at);
    EXPECT_EQ(item.id.size(), 37u);
    // Reads the row back by id, since the checks above only cover the returned object. Joining the
    // columns into one string lets a single query compare them all.
    EXPECT_EQ(
        sql("select body || '|' || kind || '|' || queue_id || '|' || source from items where id = '" + item.id + "'"),
        c.stored + "|" + std::string(to_string(c.kind)) + "|" + std::string(to_string(c.queue_id)) + "|test");
  }
}

TEST_F(ItemEdits, CaptureJournalsTheWholeItemWithKeysInByteOrder) {
  const auto item = capture("  ? ? buy milk  ");
  // There is no where clause, so this relies on the capture having written the only journal row.
  ASSERT_EQ(sql("select op_type || '|' || entity_type || '|' || entity_id || '|' || payload_version from op_log"),
            "item.create|item|" + item.id + "|6");
  const auto payload_text = sql("select payload from op_log");
  const auto payload = json::parse(payload_text);
  std::vector<std::string> keys;
  // A parsed nlohmann::json object iterates in key order, so this list pins the exact set of keys:
  // one added to or dropped from the payload fails here and calls for a look at the payload
  // version.
  for (const auto& entry : payload.items()) keys.push_back(entry.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"assets", "body", "bodyFormat", "createdAt", "id", "kind", "queueId", "sortKey",
                                      "source", "spaceId", "spaceName", "starredAt", "status", "updatedAt"}));
  // Searching from position 1 steps over the brace that opens the payload itself.
  EXPECT_EQ(payload_text.find('{', 1), std::string::npos) << "no nested objects without assets";
  EXPECT_EQ(payload["body"], "buy milk");
  EXPECT_EQ(payload["kind"], "question");
  EXPECT_EQ(payload["queueId"], "questions");
  EXPECT_EQ(payload["assets"], json::array());
  // An unstarred item still carries the key, with null as its value, so operator[] here reads an
  // existing entry.
  EXPECT_TRUE(payload["starredAt"].is_null());
}

TEST_F(ItemEdits, CaptureRefusals) {
  const std::string archived = space("Old");
  // The archived space has to exist and be archived first, so that its case fails for that reason
  // and not as an unknown space.
  ASSERT_TRUE(store_->archive_space(archived).ok());
  struct Case {
    std::string body;
    std::optional<std::string> space;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{" \t\n ", std::nullopt, "item body cannot be empty"},
                                         {"note", archived, "space is archived"},
                                         {"note", "space_missing", "space not found"}}) {
    auto r = store_->capture_item_with_assets(c.body, std::nullopt, c.space, "test", {});
    // ASSERT stops the test before error() is read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
  EXPECT_EQ(sql("select count(*) from items"), "0");
}

TEST_F(ItemEdits, ReorderOfAWholeQueueWritesPositionalKeys) {
  const auto a = capture("a"), b = capture("b"), c = capture("c");
  // Sits in the other queue, as the leading "?" sends it there, so the reorder of the inbox must
  // neither require it in the list nor touch its key.
  const auto question = capture("? q");
  const auto ops_before = op_count();

  // With no space given, the list must name every item of the queue, and each one receives a new
  // key.
  auto reordered = store_->reorder_items(QueueId::inbox, std::nullopt, {c.id, a.id, b.id});
  ASSERT_TRUE(reordered.ok()) << reordered.error().full();
  EXPECT_EQ(ids(*reordered), (std::vector<std::string>{c.id, a.id, b.id}));

  const std::vector<std::string> order{c.id, a.id, b.id};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& item = (*reordered)[i];
    // The new key is the update time, a six-digit position counted from zero, and the id. For a,
    // second in the list, it ends in "+00:00:000001:" and a's id. The zero padding keeps text
    // order equal to numeric order, so position 10 would still sort after 9.
    EXPECT_TRUE(std::regex_match(item.sort_key, std::regex(".+\\+00:00:00000" + std::to_string(i) + ":" + order[i])))
        << item.sort_key;
    EXPECT_EQ(item.sort_key.substr(0, item.updated_at.size()), item.updated_at);
  }
  EXPECT_EQ(sql("select sort_key from items where id = '" + question.id + "'"), question.sort_key);
  // One journal row per listed item, not one for the whole reorder.
  EXPECT_EQ(std::stoi(op_count()) - std::stoi(ops_before), 3);
  // The inner select fixes the row order before group_concat joins the rows, which shows that they
  // were written in the new order. Reorder payloads have version 2, where item.create has 6.
  EXPECT_EQ(sql("select group_concat(entity_id || ':' || payload_version, ',') from "
                "(select entity_id, payload_version from op_log where op_type = 'item.reorder' order by rowid)"),
            c.id + ":2," + a.id + ":2," + b.id + ":2");
  const auto payload =
      json::parse(sql("select payload from op_log where entity_id = '" + a.id + "' and op_type = 'item.reorder'"));
  // Index 1 is a's place in the returned list. Comparing parsed objects ignores key order but
  // rejects any extra key.
  EXPECT_EQ(payload, (json{{"queueId", "inbox"},
                           {"spaceId", "space_general"},
                           {"sortKey", (*reordered)[1].sort_key},
                           {"updatedAt", (*reordered)[1].updated_at}}));
}

TEST_F(ItemEdits, ReorderWithinASpaceReusesTheSpacesKeys) {
  const std::string work = space("Work");
  // The captures alternate between two spaces so that the Work items are not neighbours in the
  // whole queue. That is what makes a disturbed position of x or y visible.
  const auto a = capture("a", std::nullopt, work);
  const auto x = capture("x");
  const auto b = capture("b", std::nullopt, work);
  const auto y = capture("y");
  const auto c = capture("c", std::nullopt, work);

  auto reordered = store_->reorder_items(QueueId::inbox, work, {c.id, a.id, b.id});
  ASSERT_TRUE(reordered.ok()) << reordered.error().full();
  EXPECT_EQ(ids(*reordered), (std::vector<std::string>{c.id, a.id, b.id}));
  // The three keys the space already holds are dealt out again in the requested order: c takes a's
  // old key, a takes b's, and b takes c's. Fresh time-based keys would instead push the Work items
  // past x and y.
  EXPECT_EQ((*reordered)[0].sort_key, a.sort_key);
  EXPECT_EQ((*reordered)[1].sort_key, b.sort_key);
  EXPECT_EQ((*reordered)[2].sort_key, c.sort_key);

  auto whole = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(whole.ok());
  // The queue was a, x, b, y, c. Only the Work slots, first, third and fifth, change hands, giving
  // c, x, a, y, b.
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{c.id, x.id, a.id, y.id, b.id}));
  EXPECT_EQ(sql("select json_extract(payload, '$.spaceId') from op_log where op_type = 'item.reorder' limit 1"), work);
}

TEST_F(ItemEdits, ReorderRefusesListsThatAreNotTheVisibleQueue) {
  // An empty list is a full match for an empty queue, so it succeeds. This has to run before the
  // captures below put a question into that queue.
  auto empty = store_->reorder_items(QueueId::questions, std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const auto a = capture("a"), b = capture("b");
  const auto gone = capture("gone");
  const auto question = capture("? q");
  ASSERT_TRUE(store_->delete_item(gone.id).ok());
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // The inbox shows a and b. The first list misses b, the second names a deleted item and the
  // third an item of another queue. The last has the right length, two, so a check of the count
  // alone would accept it; it gets a message of its own.
  for (const auto& c : std::vector<Case>{
           {{a.id}, "ordered items must match the visible queue"},
           {{a.id, gone.id}, "ordered items must match the visible queue"},
           {{a.id, question.id}, "ordered items must match the visible queue"},
           {{a.id, a.id}, "ordered items must not contain duplicates"},
       }) {
    auto r = store_->reorder_items(QueueId::inbox, std::nullopt, c.ids);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
  // The space is looked up even though the list is empty; otherwise an unknown space would pass
  // for an empty queue.
  auto missing_space = store_->reorder_items(QueueId::inbox, "space_missing", {});
  ASSERT_FALSE(missing_space.ok());
  EXPECT_EQ(missing_space.error().full(), "space not found");
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'item.reorder'"), "0");
}

TEST_F(ItemEdits, StarringJournalsOnlyRealChanges) {
  const auto item = capture("note");
  auto starred = store_->set_item_starred(item.id, true);
  ASSERT_TRUE(starred.ok()) << starred.error().full();
  ASSERT_TRUE(starred->starred_at.has_value());
  EXPECT_EQ(*starred->starred_at, starred->updated_at);

  const auto ops = op_count();
  auto again = store_->set_item_starred(item.id, true);
  ASSERT_TRUE(again.ok());
  // Compares the whole item, so a repeated star may move neither starred_at nor updated_at.
  // Together with the unchanged row count this makes the second call a no-op.
  EXPECT_EQ(*again, *starred);
  EXPECT_EQ(op_count(), ops);

  auto unstarred = store_->set_item_starred(item.id, false);
  ASSERT_TRUE(unstarred.ok());
  EXPECT_FALSE(unstarred->starred_at.has_value());
  // Compares the stored text, not a parsed object, so the key order and the explicit null count
  // too. Descending rowid picks the newest row, as starring wrote one of the same type before.
  EXPECT_EQ(sql("select payload from op_log where op_type = 'item.update_star' order by rowid desc limit 1"),
            R"({"starredAt":null,"updatedAt":")" + unstarred->updated_at + R"("})");
}

TEST_F(ItemEdits, BodyEditsKeepKindAndRefuseUnknownItems) {
  const auto item = capture("note");
  // The edit trims the text as a capture does but leaves the "?" in place: the marker decides kind
  // and queue at capture only, so an edit cannot move an item to another queue.
  auto edited = store_->update_item_body(item.id, "  ? still plain  ");
  ASSERT_TRUE(edited.ok()) << edited.error().full();
  EXPECT_EQ(edited->body, "? still plain");
  EXPECT_EQ(edited->kind, ItemKind::plain);
  EXPECT_EQ(edited->queue_id, QueueId::inbox);

  const auto ops = op_count();
  for (const auto& [id, body, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"item_missing", "text", "item not found"}, {item.id, " \n ", "item body cannot be empty"}}) {
    auto r = store_->update_item_body(id, body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), message);
  }
  // Both refusals come before anything is journalled.
  EXPECT_EQ(op_count(), ops);
}

TEST_F(ItemEdits, MovingToTheSameSpaceIsJournalledAndArchivedSpacesAreRefused) {
  const auto item = capture("note");
  auto moved = store_->update_item_space(item.id, kGeneralSpaceId);
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  // Has to run before the next move, while the log holds a single item.update_space row. A move to
  // the space the item is already in still writes one, unlike a repeated star.
  EXPECT_EQ(json::parse(sql("select payload from op_log where op_type = 'item.update_space'")),
            (json{{"fromSpaceId", "space_general"}, {"toSpaceId", "space_general"}, {"updatedAt", moved->updated_at}}));

  const std::string work = space("Work");
  moved = store_->update_item_space(item.id, work);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->space_name, "Work");

  ASSERT_TRUE(store_->archive_space(work).ok());
  // Only the target of a move is checked for being archived. If the source were checked as well,
  // an item in an archived space could not be taken out.
  auto refused = store_->update_item_space(item.id, kGeneralSpaceId);
  ASSERT_TRUE(refused.ok()) << "moving out of an archived Space is allowed";
  refused = store_->update_item_space(item.id, work);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "space is archived");
}

TEST_F(ItemEdits, DeleteSetsPurgeTimeAndRestoreClearsIt) {
  const auto item = capture("note");
  auto deleted = store_->delete_item(item.id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().full();
  EXPECT_EQ(deleted->status, ItemStatus::deleted);
  ASSERT_TRUE(deleted->deleted_at && deleted->purge_after);
  EXPECT_EQ(deleted->updated_at, *deleted->deleted_at);
  // julianday counts in fractional days, so the difference is scaled to seconds and rounded before
  // the cast, which would otherwise cut 2591999.99 down. Thirty days of 86,400 seconds make
  // 2,592,000.
  EXPECT_EQ(sql("select cast(round((julianday(purge_after) - julianday(deleted_at)) * 86400) as integer) "
                "from items"),
            "2592000");
  const auto payload = json::parse(sql("select payload from op_log where op_type = 'item.delete'"));
  EXPECT_EQ(payload, (json{{"deletedAt", *deleted->deleted_at},
                           {"purgeAfter", *deleted->purge_after},
                           {"queueId", "inbox"},
                           {"spaceId", "space_general"}}));

  // Deleting an item that is already in the trash succeeds and writes a second journal row.
  ASSERT_TRUE(store_->delete_item(item.id).ok());
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'item.delete'"), "2");

  auto restored = store_->restore_item(item.id);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->status, ItemStatus::inbox);
  EXPECT_FALSE(restored->deleted_at || restored->purge_after);
  ASSERT_TRUE(store_->restore_item(item.id).ok()) << "restoring outside the trash journals too";
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'item.restore'"), "2");
  EXPECT_EQ(json::parse(sql("select payload from op_log where op_type = 'item.restore' limit 1")),
            (json{{"restoredAt", restored->updated_at}}));
}

// Without its journal row a change would never reach other devices, so a
// failed journal insert must take the change back with it.
TEST_F(ItemEdits, AFailedJournalInsertLeavesNoChange) {
  const auto item = capture("note");
  const std::string work = space("Work");
  // coalesce is needed because joining a null with || makes the whole string null in SQLite, and
  // the comparison at the end would then see nothing of the other columns.
  const auto before =
      sql("select body || '|' || space_id || '|' || status || '|' || coalesce(starred_at, '-') || "
          "'|' || updated_at from items");
  // Makes every journal insert fail while the items and spaces tables still work, so each change
  // gets as far as its journal step.
  exec(*raw_, "drop table op_log");

  struct Case {
    std::string op;
    std::function<Status()> run;
  };
  // Each call has to be valid in itself, or it would be refused before the journal step with a
  // different message. The cases lean on one another too: had the delete stuck, the one-item
  // reorder would no longer match the inbox.
  const std::vector<Case> cases{
      {"item.update_star", [&] { return status_of(store_->set_item_starred(item.id, true)); }},
      {"item.update_body", [&] { return status_of(store_->update_item_body(item.id, "new")); }},
      {"item.update_space", [&] { return status_of(store_->update_item_space(item.id, work)); }},
      {"item.delete", [&] { return status_of(store_->delete_item(item.id)); }},
      {"item.restore", [&] { return status_of(store_->restore_item(item.id)); }},
      {"item.reorder", [&] { return status_of(store_->reorder_items(QueueId::inbox, std::nullopt, {item.id})); }},
      {"item.create", [&] { return status_of(store_->capture_item_with_assets("other", {}, {}, "t", {})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto st = c.run();
    ASSERT_FALSE(st.ok());
    // The op name in the message shows that the journal insert was what failed, not an earlier
    // check.
    EXPECT_EQ(st.error().outermost(), "insert op " + c.op);
  }
  // Still one item: the capture of "other" was rolled back as well.
  EXPECT_EQ(sql("select count(*) from items"), "1");
  EXPECT_EQ(sql("select body || '|' || space_id || '|' || status || '|' || coalesce(starred_at, '-') || '|' || "
                "updated_at from items"),
            before);
}

// The store stamps every change with the clock it was opened with, so the
// times and the Trash's purge date follow that clock exactly.
using StoreClock = testing::FixedClockStoreFixture;

// Advances the clock between steps so that a time carried over from an earlier step, or taken from
// the system clock, gives a different string.
TEST_F(StoreClock, ChangesCarryTheStoresClockTimes) {
  using namespace std::chrono;  // NOLINT(google-build-using-namespace)
  QuenvaleStore& store = *store_;
  support::ManualClock& clock = clock_;

  auto item = store.capture_item_with_assets("note", std::nullopt, std::nullopt, "test", {});
  ASSERT_TRUE(item.ok()) << item.error().full();
  EXPECT_EQ(item->created_at, "2026-03-01T09:15:02+00:00");
  EXPECT_EQ(item->updated_at, "2026-03-01T09:15:02+00:00");
  EXPECT_EQ(item->sort_key, "2026-03-01T09:15:02+00:00:" + item->id);

  clock.advance(1h + 120ms);
  auto starred = store.set_item_starred(item->id, true);
  ASSERT_TRUE(starred.ok()) << starred.error().full();
  // From 09:15:02 the clock moves on by one hour and 120 ms. The fraction appears only when it is
  // not zero, which is why the capture's time has none. starred_at is an optional, and an empty
  // one compares unequal here.
  EXPECT_EQ(starred->starred_at, "2026-03-01T10:15:02.120+00:00");
  EXPECT_EQ(starred->updated_at, "2026-03-01T10:15:02.120+00:00");

  // Deleted on 2 March, the item stays in the Trash until 1 April: thirty days.
  clock.advance(24h);
  auto deleted = store.delete_item(item->id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().full();
  EXPECT_EQ(deleted->deleted_at, "2026-03-02T10:15:02.120+00:00");
  EXPECT_EQ(deleted->purge_after, "2026-04-01T10:15:02.120+00:00");

  clock.advance(1s);
  auto space = store.create_space_with_type("Clocked", kOtherSpaceTypeId);
  ASSERT_TRUE(space.ok()) << space.error().full();
  EXPECT_EQ(space->created_at, "2026-03-02T10:15:03.120+00:00");
  clock.advance(1s);
  auto archived = store.archive_space(space->id);
  ASSERT_TRUE(archived.ok()) << archived.error().full();
  EXPECT_EQ(archived->archived_at, "2026-03-02T10:15:04.120+00:00");

  // What the opening wrote (the seeded Space Types, General, the migration
  // ledger) and each journal row carry the same clock's times.
  sqlite::Connection& raw = *raw_;
  const std::string opened_at = "2026-03-01T09:15:02+00:00";
  // distinct folds the rows into a single time only if all of them share it; a second value would
  // show up after a comma.
  EXPECT_EQ(scalar(raw, "select group_concat(distinct created_at) from space_types"), opened_at);
  EXPECT_EQ(scalar(raw, "select created_at || ' ' || updated_at from spaces where id = 'space_general'"),
            opened_at + " " + opened_at);
  EXPECT_EQ(scalar(raw, "select applied_at from schema_migrations"), opened_at);
  EXPECT_EQ(scalar(raw,
                   "select group_concat(op_type || ' ' || created_at, ', ') from "
                   "(select op_type, created_at from op_log order by rowid)"),
            "item.create 2026-03-01T09:15:02+00:00, item.update_star 2026-03-01T10:15:02.120+00:00, "
            "item.delete 2026-03-02T10:15:02.120+00:00, space.create 2026-03-02T10:15:03.120+00:00, "
            "space.archive 2026-03-02T10:15:04.120+00:00");
}

// A capture syncs the log once. Once the log is past the size at which it is
// checkpointed, captures in a row must not each start a checkpoint of the
// few pages the last one wrote, which syncs the log and the file again and
// made every capture there wait on the disk about twice.
TEST(CaptureSyncs, CapturesPastTheCheckpointSizeSyncAboutOnceEach) {
  // Installed before the store opens, because SQLite binds a connection to its VFS at opening.
  auto& vfs = test_support::FaultVfs::install();
  test_support::TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  auto opened = QuenvaleStore::open_at(db);
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  StoreHandle store = std::move(opened).value();
  // About a dozen pages each (body, journal payload, index), so the log
  // passes 1,000 pages early and stays under the size a commit folds in.
  const std::string body(12'000, 'n');
  // At about a dozen pages each, the log passes 1,000 pages after some 84 captures, which leaves
  // more than 200 to run beyond that size.
  constexpr int kCaptures = 300;
  vfs.arm(test_support::FaultKind::sync, std::uint64_t{1} << 62);  // counts, never fails
  for (int n = 0; n < kCaptures; ++n) {
    auto item = store->capture_item_with_assets(fmt::format("{} {}", n, body), std::nullopt, std::nullopt, "t", {});
    ASSERT_TRUE(item.ok()) << item.error().full();
  }
  // Read while the store is still open, so whatever closing it does to the disk is not counted.
  const std::uint64_t syncs = vfs.calls();
  vfs.disarm();
  // Confirms that the run really got past 1,000 pages of 4,096 bytes; a shorter log would meet the
  // upper bound without testing it.
  EXPECT_GT(std::filesystem::file_size(db.string() + "-wal"), 1000U * 4096U);
  // One per commit, two per checkpoint (a few, and a retry a second while
  // the thread is behind); about two per capture when each commit checkpoints.
  EXPECT_GE(syncs, std::uint64_t{kCaptures});
  // The limit is 300 + 150 = 450. That leaves room for occasional checkpoints yet stays well below
  // the 600 or so that two syncs per capture would reach.
  EXPECT_LE(syncs, std::uint64_t{kCaptures + kCaptures / 2}) << "syncs for " << kCaptures << " captures";
}

}  // namespace
}  // namespace quenvale::core
