/*
 * Checks how op_log rows are listed as pending sync events and then marked as pushed, along with
 * two store_facade helpers. The listing and marking tests write rows through a raw SQLite
 * connection, call the store on the same database file, and read the outcome back through the
 * store or by SQL. Those tests build a new fixture for each database they need, so rows never
 * carry over. The sync_state upsert needs no store and runs on an in-memory table it creates
 * itself.
 */
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_event.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::open_raw;
using testing::scalar;
using testing::TempDir;

// Member order matters: members are initialised in declaration order, so the directory exists
// before either connection opens, and the store has opened the file before raw does. Destruction
// runs in reverse, closing raw first and removing dir last.
struct StoreFixture {
  TempDir dir;
  StoreHandle store;
  sqlite::Connection raw;

  StoreFixture() : store(open_store(dir.path() / "quenvale.sqlite")), raw(open_raw(dir.path() / "quenvale.sqlite")) {}

  // Uses EXPECT because ASSERT can't be used in a function that returns a value; a failed open is
  // recorded and gives a null handle.
  static StoreHandle open_store(const std::filesystem::path& path) {
    auto opened = QuenvaleStore::open_at(path);
    EXPECT_TRUE(opened.ok()) << opened.error().full();
    return opened.ok() ? opened.value() : nullptr;
  }

  // The id is stored as client_op_id too, so tests can name a row by one string in both columns. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void op(const std::string& id, const std::string& created_at, const std::string& payload = "{}",
          const std::string& status = "pending") {
    auto stmt = raw.prepare(
        "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, "
        "client_op_id, payload_version, sync_status) "
        "values (?1, 'item', 'item_1', 'item.reorder', ?2, ?3, ?1, 2, ?4)");
    ASSERT_TRUE(stmt.ok());
    // The values follow the placeholders ?1 to ?4, which is not the parameter order of op: payload
    // comes before created_at.
    ASSERT_TRUE(stmt->bind_all(id, payload, created_at, status).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
};

// Keeps the order of the events, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<SyncEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.client_op_id);
  return out;
}

TEST(PendingSyncEvents, OrderedByCreationTimeThenInsertion) {
  StoreFixture f;
  // Fractions of 0, 3 and 6 digits sort correctly as text; equal times keep insertion order.
  f.op("op_c", "2026-03-01T09:15:02.5+00:00");
  // Inserted before op_a at the same time, so its place ahead of op_a shows that ties follow
  // insertion and not the id. Without a fraction the next character is '+', which sorts before
  // '.', so both precede op_b.
  f.op("op_z", "2026-03-01T09:15:02+00:00");
  f.op("op_a", "2026-03-01T09:15:02+00:00");
  f.op("op_b", "2026-03-01T09:15:02.120+00:00");
  // Has the earliest time of all, so it would head the list if synced rows were not left out.
  f.op("op_synced", "2026-01-01T00:00:00+00:00", "{}", "synced");

  auto events = f.store->list_pending_sync_events();
  ASSERT_TRUE(events.ok()) << events.error().full();
  EXPECT_EQ(ids(*events), (std::vector<std::string>{"op_z", "op_a", "op_b", "op_c"}));
  const auto& first = events->front();
  EXPECT_EQ(first.entity_type, "item");
  EXPECT_EQ(first.op_type, "item.reorder");
  EXPECT_EQ(first.payload_version, 2);
  EXPECT_EQ(first.client_created_at, "2026-03-01T09:15:02+00:00");
  EXPECT_FALSE(first.server_seq.has_value());
}

TEST(PendingSyncEvents, AnEmptyJournalListsNothing) {
  StoreFixture f;
  auto events = f.store->list_pending_sync_events();
  ASSERT_TRUE(events.ok());
  EXPECT_TRUE(events->empty());
}

// One unreadable row makes the entire listing fail instead of being skipped.
TEST(PendingSyncEvents, ABadRowFailsTheListing) {
  struct Case {
    std::string name;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"invalid payload", "update op_log set payload = '{oops'"},
      {"null client op id", "update op_log set client_op_id = null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the damage of one from causing the failure of the next.
    StoreFixture f;
    f.op("op_1", "2026-03-01T09:15:02+00:00");
    exec(f.raw, c.sql);
    auto events = f.store->list_pending_sync_events();
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().outermost(), "map pending sync events");
  }
}

TEST(MarkSyncEventsPushed, MarksAcknowledgedRowsSynced) {
  StoreFixture f;
  f.op("op_1", "2026-03-01T09:15:02+00:00");
  f.op("op_2", "2026-03-01T09:15:03+00:00");
  // Gives the rows an old error, so the null read back below shows that marking clears it.
  exec(f.raw, "update op_log set sync_error = 'earlier failure'");
  // op_unknown matches no row, and the call must still succeed.
  auto st = f.store->mark_sync_events_pushed({{"op_1", 41}, {"op_unknown", 99}});
  ASSERT_TRUE(st.ok()) << st.error().full();
  // Joining null with || makes the entire text null, hence the coalesce; the like yields 1 when
  // synced_at ends in +00:00.
  EXPECT_EQ(scalar(f.raw,
                   "select sync_status || '|' || server_seq || '|' || (synced_at like '%+00:00') || '|' || "
                   "coalesce(sync_error, 'null') from op_log where id = 'op_1'"),
            "synced|41|1|null");
  EXPECT_EQ(ids(f.store->list_pending_sync_events().value()), std::vector<std::string>{"op_2"});
  EXPECT_TRUE(f.store->mark_sync_events_pushed({}).ok());
}

// The trigger refuses only op_2, which comes second in the list. A count of 2 pending rows
// therefore shows that op_1 did not stay marked after the failure.
TEST(MarkSyncEventsPushed, AFailedUpdateLeavesEveryRowPending) {
  StoreFixture f;
  f.op("op_1", "2026-03-01T09:15:02+00:00");
  f.op("op_2", "2026-03-01T09:15:03+00:00");
  exec(f.raw,
       "create trigger refuse_op_2 before update on op_log when new.client_op_id = 'op_2' "
       "begin select raise(abort, 'refused'); end");
  auto st = f.store->mark_sync_events_pushed({{"op_1", 1}, {"op_2", 2}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "mark op op_2 synced: refused");
  EXPECT_EQ(scalar(f.raw, "select count(*) from op_log where sync_status = 'pending'"), "2");
}

// The key is the primary key, so a plain second insert would be refused. "1v2" is the row count 1
// joined to the newer value v2.
TEST(SetSyncStateValue, UpsertsOneRow) {
  auto c = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(c.ok());
  exec(*c, "create table sync_state (key text primary key, value text not null)");
  ASSERT_TRUE(store_facade::set_sync_state_value(*c, "vault_id", "v1").ok());
  ASSERT_TRUE(store_facade::set_sync_state_value(*c, "vault_id", "v2").ok());
  EXPECT_EQ(scalar(*c, "select count(*) || value from sync_state"), "1v2");
  exec(*c, "drop table sync_state");
  auto st = store_facade::set_sync_state_value(*c, "vault_id", "v3");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full(), "set sync state vault_id: no such table: sync_state");
}

// A context normally goes in front of its cause, as in "mark op op_2 synced: refused"; here the
// inner "cause" must be gone from the full text.
TEST(InvalidDataError, KeepsOnlyTheOutermostText) {
  auto e = store_facade::invalid_data_error(support::make_error("cause").context("unknown space status: paused"));
  EXPECT_EQ(e.full(), "unknown space status: paused");
  EXPECT_EQ(e.kind(), support::ErrorKind::invalid_data);
}

}  // namespace
}  // namespace quenvale::core
