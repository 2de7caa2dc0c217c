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

Error invalid_data_error(const Error& error) { return Error(error.outermost(), support::ErrorKind::invalid_data); }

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

Result<sync::services::SyncState> QuenvaleStore::sync_state() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select key, value from sync_state"), "prepare sync state query");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error().context(first ? "query sync state" : "map sync state");
    if (!has_row.value()) break;
    QV_TRY_CTX(auto key, stmt.text(0), "map sync state");
    QV_TRY_CTX(auto value, stmt.text(1), "map sync state");
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return sync::services::SyncState::from_pairs(pairs);
}

Result<sync::services::SyncStatus> QuenvaleStore::sync_status() {
  QV_TRY(auto state, sync_state());
  QV_TRY(auto pending, count_pending_sync_events());
  return std::move(state).into_status(pending);
}

Result<sync::services::SyncStatus> QuenvaleStore::record_sync_started() {
  QV_TRY(auto status, sync_status());
  status.state = "syncing";
  status.message = sync::services::default_sync_message("syncing", status.pending_count);
  return status;
}

namespace {

Status delete_sync_keys(sqlite::Connection& connection, std::string_view sql, std::string_view context) {
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(context));
  QV_CHECK(stmt.run(), std::string(context));
  return {};
}

Status delete_sync_key(sqlite::Connection& connection, std::string_view key) {
  const std::string context = fmt::format("clear sync state key {}", key);
  QV_TRY_CTX(auto stmt, connection.prepare("delete from sync_state where key = ?1"), context);
  QV_CHECK(stmt.bind_all(key), context);
  QV_CHECK(stmt.run(), context);
  return {};
}

Result<std::optional<std::string>> stored_sync_value(sqlite::Connection& connection, std::string_view key) {
  QV_TRY_CTX(auto stmt, connection.prepare("select value from sync_state where key = ?1"), "query sync state");
  QV_CHECK(stmt.bind_all(key), "query sync state");
  QV_TRY_CTX(const bool has_row, stmt.step(), "query sync state");
  if (!has_row) return std::optional<std::string>();
  QV_TRY_CTX(auto value, stmt.text(0), "map sync state");
  return std::optional<std::string>(std::move(value));
}

// The runner's marker of a snapshot step still to do belongs to the vault too.
constexpr std::string_view kBootstrapSnapshotPendingKey = "bootstrap_snapshot_pending";

constexpr std::string_view kSessionKeys[] = {"signed_in", "enabled",       "paused",
                                             "user_id",   "account_email", "vault_id",
                                             "device_id", "last_sync_at",  "last_pulled_server_seq",
                                             "state",     "message",       kBootstrapSnapshotPendingKey};

// What belongs to one user's vault on this device.
constexpr std::string_view kVaultKeys[] = {"vault_id", "device_id", "last_sync_at", "last_pulled_server_seq",
                                           kBootstrapSnapshotPendingKey};

}  // namespace

Result<sync::services::SyncStatus> QuenvaleStore::enable_sync(std::string_view vault_id, std::string_view device_id) {
  {
    auto guard = lock();
    QV_CHECK(store_facade::set_sync_state_value(connection_, "enabled", "true"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", "false"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "vault_id", vault_id));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "device_id", device_id));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::set_sync_error(std::string_view message) {
  {
    auto guard = lock();
    QV_CHECK(store_facade::set_sync_state_value(connection_, "signed_in", "false"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "enabled", "false"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", "false"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "state", "error"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "message", message));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::set_sync_paused(bool paused) {
  {
    auto guard = lock();
    QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", paused ? "true" : "false"));
    QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key in ('state', 'message')",
                              "clear sync transient state while changing pause state"));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::save_sync_session(const sync::services::SyncSession& session) {
  {
    auto guard = lock();
    QV_TRY(const auto previous_user, stored_sync_value(connection_, "user_id"));
    if (previous_user && *previous_user != session.user_id) {
      for (const auto key : kVaultKeys) QV_CHECK(delete_sync_key(connection_, key));
    }
    QV_CHECK(store_facade::set_sync_state_value(connection_, "signed_in", "true"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "region", session.region));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "user_id", session.user_id));
    if (session.account_email) {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "account_email", *session.account_email));
    } else {
      QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key = 'account_email'",
                                "clear sync account email"));
    }
    QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key in ('state', 'message')",
                              "clear sync error state"));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::clear_sync_session() {
  {
    auto guard = lock();
    for (const auto key : kSessionKeys) QV_CHECK(delete_sync_key(connection_, key));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::record_sync_failure(std::string_view state,
                                                                      std::string_view message) {
  {
    auto guard = lock();
    QV_CHECK(store_facade::set_sync_state_value(connection_, "state", state));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "message", message));
  }
  return sync_status();
}

Result<sync::services::SyncStatus> QuenvaleStore::record_sync_success(std::int64_t last_pulled_server_seq) {
  {
    auto guard = lock();
    QV_CHECK(store_facade::set_sync_state_value(connection_, "last_sync_at", support::now_rfc3339()));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "last_pulled_server_seq",
                                                std::to_string(last_pulled_server_seq)));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "message", "Synced"));
    QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key = 'state'", "clear sync state override"));
  }
  return sync_status();
}

// Answered from the sync-status index alone: no payload is read, so the
// count costs the same whatever the journal's rows hold.
Result<std::int64_t> QuenvaleStore::count_pending_sync_events() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select count(*) from op_log where sync_status = 'pending'"),
             "prepare pending sync count");
  QV_TRY_CTX(bool has_row, stmt.step(), "count pending sync events");
  if (!has_row) return std::int64_t{0};
  QV_TRY_CTX(auto count, stmt.integer(0), "count pending sync events");
  return count;
}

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
