// The journal and state lines Cloud Sync needs from the store.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace store_facade {

Status set_sync_state_value(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  const std::string context = fmt::format("set sync state {}", key);
  QV_TRY_CTX(auto stmt,
             connection.prepare("insert into sync_state (key, value) values (?1, ?2)\n"
                                "         on conflict(key) do update set value = excluded.value"),
             context);
  QV_CHECK(stmt.bind_all(key, value), context);
  QV_CHECK(stmt.run(), context);
  return {};
}

Error invalid_data_error(Error error) { return Error(error.outermost(), support::ErrorKind::invalid_data); }

}  // namespace store_facade

namespace {

Result<SyncEvent> sync_event_from_row(const sqlite::Statement& row) {
  SyncEvent event;
  QV_TRY(event.client_op_id, row.text("client_op_id"));
  QV_TRY(event.entity_type, row.text("entity_type"));
  QV_TRY(event.entity_id, row.text("entity_id"));
  QV_TRY(event.op_type, row.text("op_type"));
  QV_TRY(event.payload_version, row.integer("payload_version"));
  QV_TRY(auto payload_text, row.text("payload"));
  auto payload = support::json::parse(payload_text);
  if (!payload.ok()) {
    return Error(fmt::format("invalid JSON payload of op {}: {}", event.client_op_id, payload.error().full()),
                 support::ErrorKind::invalid_data);
  }
  event.payload = std::move(payload).value();
  QV_TRY(event.client_created_at, row.text("created_at"));
  return event;
}

}  // namespace

Result<std::vector<SyncEvent>> QuenvaleStore::list_pending_sync_events() {
  auto guard = lock();
  // rowid breaks ties between rows written within the same clock reading.
  QV_TRY_CTX(auto stmt,
             connection_.prepare("select client_op_id, entity_type, entity_id, op_type, payload_version, payload, "
                                 "created_at\n"
                                 "                 from op_log\n"
                                 "                 where sync_status = 'pending'\n"
                                 "                 order by created_at asc, rowid asc"),
             "prepare pending sync query");
  std::vector<SyncEvent> events;
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) {
      return std::move(has_row).error().context(first ? "query pending sync events" : "map pending sync events");
    }
    if (!has_row.value()) break;
    QV_TRY_CTX(auto event, sync_event_from_row(stmt), "map pending sync events");
    events.push_back(std::move(event));
  }
  return events;
}

namespace {

// Set while a device's snapshot step has not yet succeeded (local only).
constexpr std::string_view kSnapshotPendingKey = "bootstrap_snapshot_pending";

}  // namespace

Result<bool> QuenvaleStore::bootstrap_snapshot_pending() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select 1 from sync_state where key = ?1 and value = 'true'"),
             "read bootstrap snapshot marker");
  QV_CHECK(stmt.bind_all(kSnapshotPendingKey), "read bootstrap snapshot marker");
  QV_TRY_CTX(bool found, stmt.step(), "read bootstrap snapshot marker");
  return found;
}

Status QuenvaleStore::set_bootstrap_snapshot_pending(bool pending) {
  auto guard = lock();
  if (pending) return store_facade::set_sync_state_value(connection_, kSnapshotPendingKey, "true");
  return sqlite::run_write(connection_, "delete from sync_state where key = ?1", "clear bootstrap snapshot marker",
                           kSnapshotPendingKey);
}

Status QuenvaleStore::mark_sync_events_pushed(const std::vector<SyncPushAck>& acks) {
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "mark sync events pushed transaction"));
  const std::string synced_at = support::now_rfc3339();
  for (const auto& ack : acks) {
    const std::string context = fmt::format("mark op {} synced", ack.client_op_id);
    QV_TRY_CTX(auto stmt,
               connection_.prepare("update op_log\n"
                                   "                 set sync_status = 'synced', server_seq = ?1, synced_at = ?2, "
                                   "sync_error = null\n"
                                   "                 where client_op_id = ?3"),
               context);
    QV_CHECK(stmt.bind_all(ack.server_seq, synced_at, ack.client_op_id), context);
    QV_CHECK(stmt.run(), context);
  }
  QV_CHECK(sqlite::commit_write(tx, "mark sync events pushed transaction"));
  return {};
}

}  // namespace quenvale::core
