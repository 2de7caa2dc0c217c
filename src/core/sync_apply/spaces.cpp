// Applying remote changes of Spaces and Space Types, one operation at a time.

#include "core/record_rows.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_apply/sync_apply.hpp"

namespace quenvale::core::sync_apply {

using sqlite::run_write;

namespace {

// Shared by Spaces and Space Types. The create appliers check against it before looking for a held
// row, because the held path writes the status text straight into the table.
constexpr std::string_view kSpaceStatusTexts[] = {"active", "archived"};

// A create of a record this device holds (another device sent its records to
// the vault again, after a reset vault or a restored backup) is a change of
// each field, each under the rule of that field's own operations, so every
// device ends with the value the service's order gives.
Status apply_create_to_held_space(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                  const Space& held, std::string_view name, std::string_view space_type_id,
                                  std::string_view status, const std::optional<std::string>& archived_at) {
  constexpr std::string_view kContext = "apply space create to a held space";
  if (!held.is_system) {
    // The name is not compared with the held one first, unlike the type and status below: unless a
    // local rename wins, the claim runs even for an equal name.
    QV_TRY(bool keep_name, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceRename));
    if (!keep_name) QV_CHECK(claim_space_name(connection, clock, event, held.id, name));
  }
  // An equal type skips the whole block, so a repeated create leaves no spaceTypeId history row
  // and does not run the archive follow-up.
  if (held.space_type_id != space_type_id) {
    QV_TRY(bool keep_type, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceTypeChange));
    if (keep_type) {
      // A settlement made here before this create was seen does not count.
      SyncEvent as_move = event;
      // This second check runs only when the first one kept the local type, and can only overturn
      // that answer. It gets a copy of the event marked as a move; the original stays a create for
      // the history row below.
      as_move.op_type = std::string(store_facade::op_type::kSpaceUpdateType);
      QV_TRY(keep_type, local_op_wins_over_settlements(connection, as_move, winning_ops::kSpaceTypeChange));
    }
    if (!keep_type) {
      // The old id comes from the row the caller loaded before any write, so history keeps the
      // value that the next statement replaces.
      QV_CHECK(record_sync_history(connection, clock, event, "spaceTypeId", held.space_type_id));
      QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1 where id = ?2", kContext, space_type_id,
                         held.id));
      QV_CHECK(follow_later_local_archive(connection, clock, event, held.id));
    }
  }
  // The system Space is never archived, whatever a peer sends.
  if (!held.is_system && (to_string(held.status) != status || held.archived_at != archived_at)) {
    QV_TRY(bool keep_status, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceStatus));
    if (!keep_status) {
      // Sets only the two status columns; unlike the rename and move appliers, it does not write
      // updated_at.
      QV_CHECK(run_write(connection, "update spaces set status = ?1, archived_at = ?2 where id = ?3", kContext, status,
                         archived_at, held.id));
    }
  }
  return {};
}

Status apply_create_to_held_space_type(sqlite::Connection& connection, const support::Clock& clock,
                                       const SyncEvent& event, const SpaceType& held, std::string_view name,
                                       std::string_view status, const std::optional<std::string>& archived_at) {
  // A held system Space Type is left whole: neither name nor status is looked at, and the caller
  // gets success.
  if (held.is_system) return {};
  QV_TRY(bool keep_name, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceTypeRename));
  if (!keep_name) QV_CHECK(claim_space_type_name(connection, clock, event, held.id, name));
  // As for Spaces, status and archive time travel together under one local-change check, separate
  // from the name's. A pending local rename can therefore keep its name while the remote status is
  // still taken.
  if (to_string(held.status) != status || held.archived_at != archived_at) {
    QV_TRY(bool keep_status, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceTypeStatus));
    if (!keep_status) {
      QV_CHECK(run_write(connection, "update space_types set status = ?1, archived_at = ?2 where id = ?3",
                         "apply space type create to a held space type", status, archived_at, held.id));
    }
  }
  return {};
}

}  // namespace

Status apply_space_create(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  const auto& p = event.payload;
  QV_TRY(auto name, payload::required_text(p, "name"));
  // A spaceTypeId that is missing or not text becomes kOtherSpaceTypeId before the lookup, so its
  // absence does not refuse the create.
  QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(
                                 connection, payload::defaulted_text(p, "spaceTypeId", kOtherSpaceTypeId)));
  const std::string status = payload::defaulted_text(p, "status", "active");
  // A status outside the two known words refuses the operation here, before the row is inserted or
  // a held one changed.
  QV_CHECK(require_known_text("status", status, kSpaceStatusTexts));
  const bool is_system = payload::boolean(p, "isSystem");
  const std::string created_at = payload::defaulted_text(p, "createdAt", event.client_created_at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", event.client_created_at);
  // A republished create carries an archived Space with its archive time.
  QV_TRY(auto archived_at, payload::nullable_text(p, "archivedAt"));
  QV_TRY(auto existing, store_facade::find_space(connection, event.entity_id));
  if (existing) {
    // The payload's isSystem, createdAt and updatedAt are not handed on, so a create cannot change
    // them on a held Space through this path.
    return apply_create_to_held_space(connection, clock, event, *existing, name, space_type_id, status, archived_at);
  }
  Space row;
  row.id = event.entity_id;
  // The row goes in under a placeholder made from its id. The payload's name enters only through
  // claim_space_name below, which needs a row with this id to exist.
  row.name = unclaimed_name(event.entity_id);
  row.space_type_id = space_type_id;
  QV_TRY(row.status, space_status_from_text(status));
  row.is_system = is_system;
  row.created_at = created_at;
  row.updated_at = updated_at;
  row.archived_at = archived_at;
  // normalized_name is an extra column named for the insert and not taken from the row, so its
  // value is passed as the extra argument of row_values. It gets the placeholder as well. The
  // extra names and extra values must stay in step.
  QV_CHECK(sqlite::run_write_values(connection, records::insert_sql<Space>("insert", {"normalized_name"}),
                                    "apply space create", records::row_values(row, row.name)));
  // Insert first, then the name, then the archive follow-up: both later calls work on the row by
  // its id.
  QV_CHECK(claim_space_name(connection, clock, event, event.entity_id, name));
  return follow_later_local_archive(connection, clock, event, event.entity_id);
}

// The system Space keeps its name whatever a peer sends.
Status apply_space_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  // The name is read before the tests below, so a rename without one is refused even when the
  // Space is not held here.
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  // Three cases succeed without a write: the Space is not held, it is a system one, or the payload
  // sets kSettlesClashMember to true.
  if (!space || space->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  // Only the time is written here; the name itself is left to claim_space_name.
  QV_CHECK(run_write(connection, "update spaces set updated_at = ?1 where id = ?2", "apply space rename",
                     event.client_created_at, event.entity_id));
  return claim_space_name(connection, clock, event, space->id, name);
}

Status apply_space_update_type(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  // Recorded before the update and from the row just read. There is no test for an equal type, so
  // a move to the current type also leaves a history row. For a Space not held here nothing is
  // recorded and the update below matches no row.
  if (space) QV_CHECK(record_sync_history(connection, clock, event, "spaceTypeId", space->space_type_id));
  // A move that lacks spaceTypeId is not refused; it goes on with kOtherSpaceTypeId.
  QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(
                                 connection, payload::defaulted_text(event.payload, "spaceTypeId", kOtherSpaceTypeId)));
  QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                     "apply space type update", space_type_id, event.client_created_at, event.entity_id));
  return follow_later_local_archive(connection, clock, event, event.entity_id);
}

Status apply_space_type_create(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  const auto& p = event.payload;
  QV_TRY(auto name, payload::required_text(p, "name"));
  std::int64_t sort_order = 0;
  // Any integer in signed 64-bit range is taken as given, 0 and negatives included. The next free
  // order is asked for only when the member is missing, not an integer or too large.
  if (auto given = payload::integer(p, "sortOrder")) {
    sort_order = *given;
  } else {
    QV_TRY(sort_order, store_facade::next_space_type_sort_order(connection));
  }
  const bool is_system = payload::boolean(p, "isSystem");
  const std::string status = payload::defaulted_text(p, "status", "active");
  QV_CHECK(require_known_text("status", status, kSpaceStatusTexts));
  const std::string created_at = payload::defaulted_text(p, "createdAt", event.client_created_at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", event.client_created_at);
  QV_TRY(auto archived_at, payload::nullable_text(p, "archivedAt"));
  QV_TRY(auto existing, store_facade::find_space_type(connection, event.entity_id));
  // The payload's sort order, system flag and times are dropped for a held Space Type; only name,
  // status and archive time can change.
  if (existing) return apply_create_to_held_space_type(connection, clock, event, *existing, name, status, archived_at);
  SpaceType row;
  row.id = event.entity_id;
  // Same two steps as for a Space: insert under a placeholder made from the id, then claim the
  // payload's name once the row exists.
  row.name = unclaimed_name(event.entity_id);
  row.sort_order = sort_order;
  QV_TRY(row.status, space_status_from_text(status));
  row.is_system = is_system;
  row.created_at = created_at;
  row.updated_at = updated_at;
  row.archived_at = archived_at;
  QV_CHECK(sqlite::run_write_values(connection, records::insert_sql<SpaceType>("insert"), "apply space type create",
                                    records::row_values(row)));
  return claim_space_type_name(connection, clock, event, event.entity_id, name);
}

Status apply_space_type_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto type, store_facade::find_space_type(connection, event.entity_id));
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  // The same three silent exits as a Space rename, again after the name has been required.
  if (!type || type->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  // Prefers the payload's own updatedAt and uses the operation's client time only when that is
  // missing or not text, whereas a Space rename uses the client time directly.
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  QV_CHECK(run_write(connection, "update space_types set updated_at = ?1 where id = ?2", "apply space type rename",
                     updated_at, event.entity_id));
  return claim_space_type_name(connection, clock, event, type->id, name);
}

}  // namespace quenvale::core::sync_apply
