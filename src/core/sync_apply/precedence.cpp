// What a remote change yields to and what it leaves behind: the check for
// this device's newer or still pending operation on the same record, and the
// history row of the value the change overwrites.

#include <fmt/format.h>

#include <chrono>

#include "core/store_facade/on_connection.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

namespace quenvale::core::sync_apply {

using sqlite::run_write;

// ---------------------------------------------------------------- refused changes of system records

namespace {

namespace op = store_facade::op_type;

// The operations a system record refuses, with what each would do.
std::optional<std::string_view> refused_change_of_system_record(std::string_view op_type) {
  // The returned word finishes the sentence "cannot be ..." built in system_record_refusal, so a
  // new entry must be a phrase that fits there.
  if (op_type == op::kSpaceArchive || op_type == op::kSpaceTypeArchive) return "archived";
  if (op_type == op::kSpaceRestore || op_type == op::kSpaceTypeRestore) return "restored";
  if (op_type == op::kSpaceRename || op_type == op::kSpaceTypeRename) return "renamed";
  if (op_type == op::kSpaceUpdateType) return "moved to another Space Type";
  return std::nullopt;
}

// Whether a create of a held system record would give it another name,
// status or flag than it has.
bool create_changes_system_record(const nlohmann::json& p, std::string_view name, SpaceStatus status) {
  // Missing members are not treated alike. A missing name counts as unchanged, a missing isSystem
  // reads as false and so counts as a change, and a missing status is compared as "active". A
  // payload holding only isSystem true therefore changes nothing on an active record.
  const auto given_name = payload::optional_text(p, "name");
  return (given_name && *given_name != name) || !payload::boolean(p, "isSystem") ||
         payload::defaulted_text(p, "status", "active") != to_string(status);
}

}  // namespace

Result<std::optional<std::string>> system_record_refusal(sqlite::Connection& connection, const SyncEvent& event) {
  const bool is_create = event.op_type == op::kSpaceCreate || event.op_type == op::kSpaceTypeCreate;
  const auto change = refused_change_of_system_record(event.op_type);
  // An empty optional means there is nothing to refuse. Operations that are neither creates nor in
  // the refused list leave here without a store lookup.
  if (!change && !is_create) return std::optional<std::string>();
  std::optional<std::string> name;
  std::string_view what;
  if (event.entity_type == store_facade::entity_type::kSpace) {
    QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
    // A listed change of a held system record is refused whatever its payload says, while a create
    // is refused only when it differs from the held row. A record that is not held, or is not a
    // system one, leaves name empty and so passes.
    if (space && space->is_system &&
        (!is_create || create_changes_system_record(event.payload, space->name, space->status))) {
      name = space->name;
      what = "Space";
    }
  } else if (event.entity_type == store_facade::entity_type::kSpaceType) {
    QV_TRY(auto type, store_facade::find_space_type(connection, event.entity_id));
    if (type && type->is_system &&
        (!is_create || create_changes_system_record(event.payload, type->name, type->status))) {
      name = type->name;
      what = "Space Type";
    }
  }
  if (!name) return std::optional<std::string>();
  // For a Space named Home and a rename this reads: the system Space "Home" cannot be renamed. The
  // line after it is reached only by creates, which have no such word.
  if (change) return std::optional(fmt::format("the system {} \"{}\" cannot be {}", what, *name, *change));
  return std::optional(fmt::format("the system {} \"{}\" keeps its name, status and flag", what, *name));
}

Status record_refused_operation(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                std::string_view reason) {
  // The reason is stored in the old_value column under kRefusedField, so a refusal shares the
  // table and the expiry of ordinary history rows.
  return record_sync_history(connection, clock, event, kRefusedField, std::string(reason));
}

// ---------------------------------------------------------------- local-change check

Result<bool> has_newer_or_pending_local_op(sqlite::Connection& connection, const SyncEvent& event,
                                           std::span<const std::string_view> op_types, bool count_unsent_settlements) {
  // Without a server_seq there is no place in the order to compare with, so the answer is false
  // before any SQL is built.
  if (!event.server_seq || op_types.empty()) return false;
  constexpr std::string_view kContext = "check newer or pending local op";
  std::string placeholders;
  for (std::size_t i = 0; i < op_types.size(); ++i) {
    if (i != 0) placeholders += ", ";
    // Numbers ?1 and ?2 belong to the entity, so the types start at ?3. Two types give "?3, ?4"
    // and leave ?5 for the sequence number.
    placeholders += fmt::format("?{}", i + 3);
  }
  const std::size_t seq_index = op_types.size() + 3;
  // A pending row counts whatever its age, a synced one only with a strictly greater server_seq:
  // for an event at 10, a synced row at 10 does not count and one at 11 does. Unless
  // count_unsent_settlements is set, rows matching kUnsentSettlementFilter are left out, pending
  // ones too. Only the number of types and that flag shape the text; the values are bound.
  const std::string sql = fmt::format(
      "select 1 from op_log where entity_type = ?1 and entity_id = ?2 and op_type in ({}) "
      "and (sync_status = 'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?{})) "
      "{}limit 1",
      placeholders, seq_index, count_unsent_settlements ? "" : fmt::format("and not ({}) ", kUnsentSettlementFilter));
  // Each operation of a pulled page runs one of a few such texts: they stay compiled.
  QV_TRY_CTX(auto stmt, connection.prepare_kept(sql), std::string(kContext));
  // The binds must follow the numbering above: entity type, entity id, each operation type, then
  // the sequence number. Changing the order here means changing the placeholders too.
  int index = 0;
  QV_CHECK(stmt.bind(++index, event.entity_type), std::string(kContext));
  QV_CHECK(stmt.bind(++index, event.entity_id), std::string(kContext));
  for (const auto& type : op_types) QV_CHECK(stmt.bind(++index, type), std::string(kContext));
  QV_CHECK(stmt.bind(++index, *event.server_seq), std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  return found;
}

// ---------------------------------------------------------------- history

Status record_sync_history(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                           std::string_view field_name, const std::optional<std::string>& old_value) {
  // One clock reading serves both times, so a row expires exactly kHistoryRetentionSeconds after
  // its created_at.
  const auto now = clock.now();
  const std::string created_at = support::format_rfc3339_utc(now);
  const std::string expires_at = support::format_rfc3339_utc(now + std::chrono::seconds(kHistoryRetentionSeconds));
  // The row names the remote operation through its client_op_id and server_seq, so an overwritten
  // value can be traced to the change that replaced it.
  return run_write(connection,
                   "insert into sync_history (id, entity_type, entity_id, field_name, old_value, "
                   "replaced_by_client_op_id, server_seq, created_at, expires_at) "
                   "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   "record sync history", support::new_id("hist"), event.entity_type, event.entity_id, field_name,
                   old_value, event.client_op_id, event.server_seq, created_at, expires_at);
}

}  // namespace quenvale::core::sync_apply
