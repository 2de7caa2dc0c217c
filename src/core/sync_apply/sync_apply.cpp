/*
 * Applies pulled creates, renames and type changes of Spaces and Space Types, and tells which
 * operations are refused or lose to a local one. The creates read and check the whole payload
 * first, through readers whose failures carry the refused kind, and only then write. A missing
 * record is inserted under a placeholder name and then claims its real one. A held record is
 * changed field by field, after asking op_log whether a local operation keeps that field. Writes
 * are separate statements on the caller's connection, so undoing a half-applied operation depends
 * on the caller's transaction.
 */
#include "core/sync_apply/sync_apply.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core::sync_apply {

using sqlite::run_write;
using support::Error;

namespace {

// Null stands both for a payload that is not an object and for a missing member. A member holding
// JSON null gives a real pointer, which is why nullable_text tests for it separately. The pointer
// leads into `payload` and must not outlive it.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------- refusals

Error refusal(const Error& error) {
  const auto& chain = error.chain();
  // The kind is set when an error is built, so the error is made anew from its root and its
  // contexts are put back one at a time.
  Error out(error.root(), support::ErrorKind::refused);
  // The last chain entry is the root, already in `out`, so the walk starts at the entry before it
  // and ends at index 0, the outermost context. With three entries, chain[1] is added and then
  // chain[0]. With one entry the loop does not run. Counting down to 1 also keeps the unsigned
  // index from wrapping.
  for (std::size_t i = chain.size(); i > 1; --i) out = std::move(out).context(chain[i - 2]);
  return out;
}

namespace {

namespace op = store_facade::op_type;

// The operations a system record refuses, with what each would do.
std::optional<std::string_view> refused_change_of_system_record(std::string_view op_type) {
  // The word ends the sentence built by system_record_refusal, as in "the system Space "General"
  // cannot be archived". Creates are not listed here because they are refused only when they
  // differ from the held record.
  if (op_type == op::kSpaceArchive || op_type == op::kSpaceTypeArchive) return "archived";
  if (op_type == op::kSpaceRestore || op_type == op::kSpaceTypeRestore) return "restored";
  if (op_type == op::kSpaceRename || op_type == op::kSpaceTypeRename) return "renamed";
  return std::nullopt;
}

// Whether a create of a held system record would give it another name,
// status or flag than it has.
bool create_changes_system_record(const nlohmann::json& p, std::string_view name, SpaceStatus status) {
  const auto given_name = payload::optional_text(p, "name");
  // The three members treat absence differently. A missing name counts as unchanged, a missing
  // status is read as "active", but a missing isSystem is read as false and so counts as a change.
  // A create repeating the right name without the flag is therefore refused.
  return (given_name && *given_name != name) || !payload::boolean(p, "isSystem") ||
         payload::defaulted_text(p, "status", "active") != to_string(status);
}

}  // namespace

// Works in two steps: the operation type decides whether the question arises at all, then the held
// record decides the answer. An operation of another type returns none without a query, and so
// does a record that is not held or not a system one. A failed lookup comes back as an error, not
// as a reason for refusal.
Result<std::optional<std::string>> system_record_refusal(sqlite::Connection& connection, const SyncEvent& event) {
  const bool is_create = event.op_type == op::kSpaceCreate || event.op_type == op::kSpaceTypeCreate;
  const auto change = refused_change_of_system_record(event.op_type);
  if (!change && !is_create) return std::optional<std::string>();
  std::optional<std::string> name;
  std::string_view what;
  if (event.entity_type == store_facade::entity_type::kSpace) {
    QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
    // An archive, restore or rename of a system record is refused whatever its payload says; only
    // a create is compared with the held fields.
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
  if (change) return std::optional(fmt::format("the system {} \"{}\" cannot be {}", what, *name, *change));
  return std::optional(fmt::format("the system {} \"{}\" keeps its name, status and flag", what, *name));
}

Status record_refused_operation(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                std::string_view reason) {
  return record_sync_history(connection, clock, event, kRefusedField, std::string(reason));
}

// ---------------------------------------------------------------- payload readers

namespace payload {

// Being absent, null or of another JSON type all fail alike, but an empty string is accepted.
Result<std::string> required_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return refusal(Error(fmt::format("sync payload missing string field {}", name)));
  return v->get<std::string>();
}

std::string defaulted_text(const nlohmann::json& payload, std::string_view name, std::string_view fallback) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Absent and null both mean none. Another type is refused instead of being taken as none, so a
// malformed archivedAt cannot silently clear an archive time.
Result<std::optional<std::string>> nullable_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return refusal(Error(fmt::format("sync payload field {} must be a string or null", name)));
  return std::optional<std::string>(v->get<std::string>());
}

bool boolean(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A fraction or a text gives none, with no rounding or parsing, so callers can treat every
// unusable value as not given.
std::optional<std::int64_t> integer(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so they are kept out here and get a
  // range check below. 9223372036854775807 is returned, while 9223372036854775808 gives none
  // instead of wrapping to a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace payload

// The comparison is exact, so "Active" is refused where "active" is allowed.
Status require_known_text(std::string_view field, std::string_view value, std::span<const std::string_view> allowed) {
  for (const auto& a : allowed) {
    if (a == value) return {};
  }
  return refusal(Error(fmt::format("sync payload field {} has unknown value {}", field, value)));
}

Result<std::vector<ItemAsset>> item_assets_from_payload(const nlohmann::json& payload) {
  const auto* v = member(payload, "assets");
  // Only a missing member means no assets. A member that is present, even as null, goes to the
  // decoder.
  if (v == nullptr) return std::vector<ItemAsset>();
  auto assets = item_assets_from_value(*v);
  // The context is added before the error is turned into a refusal, which keeps it because refusal
  // rebuilds the chain.
  if (!assets.ok()) return refusal(std::move(assets).error().context("decode item asset sync payload"));
  return std::move(assets).value();
}

// ---------------------------------------------------------------- local-change check

Result<bool> has_newer_or_pending_local_op(sqlite::Connection& connection, const SyncEvent& event,
                                           std::span<const std::string_view> op_types, bool count_unsent_settlements) {
  // Without a server sequence there is nothing to compare with, and an empty list of types can
  // match no row.
  if (!event.server_seq || op_types.empty()) return false;
  constexpr std::string_view kContext = "check newer or pending local op";
  std::string placeholders;
  for (std::size_t i = 0; i < op_types.size(); ++i) {
    if (i != 0) placeholders += ", ";
    // Numbers 1 and 2 belong to the entity type and id, so the operation types start at 3. With
    // two types the list is "?3, ?4" and the sequence becomes ?5.
    placeholders += fmt::format("?{}", i + 3);
  }
  const std::size_t seq_index = op_types.size() + 3;
  const std::string sql = fmt::format(
      "select 1 from op_log where entity_type = ?1 and entity_id = ?2 and op_type in ({}) "
      "and (sync_status = 'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?{})) "
      "{}limit 1",
      placeholders, seq_index, count_unsent_settlements ? "" : fmt::format("and not ({}) ", kUnsentSettlementFilter));
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(kContext));
  int index = 0;
  // The binds must follow the numbering above: entity type, entity id, each operation type, then
  // the sequence.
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
  // The clock is read once, so expires_at is exactly the retention period after created_at.
  const auto now = clock.now();
  const std::string created_at = support::format_rfc3339_utc(now);
  const std::string expires_at = support::format_rfc3339_utc(now + std::chrono::seconds(kHistoryRetentionSeconds));
  return run_write(connection,
                   "insert into sync_history (id, entity_type, entity_id, field_name, old_value, "
                   "replaced_by_client_op_id, server_seq, created_at, expires_at) "
                   "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   "record sync history", support::new_id("hist"), event.entity_type, event.entity_id, field_name,
                   old_value, event.client_op_id, event.server_seq, created_at, expires_at);
}

// ---------------------------------------------------------------- Spaces and Space Types

namespace {

constexpr std::string_view kSpaceStatusTexts[] = {"active", "archived"};

// A create of a record this device holds (another device sent its records to
// the vault again, after a reset vault or a restored backup) is a change of
// each field, each under the rule of that field's own operations, so every
// device ends with the value the service's order gives.
Status apply_create_to_held_space(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                  const Space& held, std::string_view name, std::string_view space_type_id,
                                  std::string_view status, const std::optional<std::string>& archived_at) {
  constexpr std::string_view kContext = "apply space create to a held space";
  // The name is claimed without comparing it with the stored one, because a stored "Work (2)" may
  // belong to a record that chose "Work".
  if (!held.is_system) {
    QV_TRY(bool keep_name, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceRename));
    if (!keep_name) QV_CHECK(claim_space_name(connection, clock, event, held.id, name));
  }
  // An equal type skips the whole block, so no history row is written and no settlement is
  // dropped.
  if (held.space_type_id != space_type_id) {
    // The first check counts this device's unsent settlements as local choices. Only if it finds
    // something is the narrower question below worth asking.
    QV_TRY(bool keep_type, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceTypeChange));
    if (keep_type) {
      // A settlement made here before this create was seen does not count.
      SyncEvent as_move = event;
      // The copy is needed because the event itself is a create, while the settlements to set
      // aside concern the type field. The result overwrites `keep_type`, so the move goes ahead
      // when settlements were all that held it back.
      as_move.op_type = std::string(store_facade::op_type::kSpaceUpdateType);
      QV_TRY(keep_type, local_op_wins_over_settlements(connection, as_move, winning_ops::kSpaceTypeChange));
    }
    if (!keep_type) {
      // The old type has to be recorded before the update replaces it, and the archive check has
      // to come after, since it acts on the Space under its new type.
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
      QV_CHECK(run_write(connection, "update spaces set status = ?1, archived_at = ?2 where id = ?3", kContext, status,
                         archived_at, held.id));
    }
  }
  return {};
}

Status apply_create_to_held_space_type(sqlite::Connection& connection, const support::Clock& clock,
                                       const SyncEvent& event, const SpaceType& held, std::string_view name,
                                       std::string_view status, const std::optional<std::string>& archived_at) {
  // A create that would alter a held system type is refused by system_record_refusal; one that
  // matches has nothing to change here.
  if (held.is_system) return {};
  QV_TRY(bool keep_name, has_newer_or_pending_local_op(connection, event, winning_ops::kSpaceTypeRename));
  if (!keep_name) QV_CHECK(claim_space_type_name(connection, clock, event, held.id, name));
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
  // A payload without a type is read as naming "Other", so a Space is not inserted without one.
  QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(
                                 connection, payload::defaulted_text(p, "spaceTypeId", kOtherSpaceTypeId)));
  const std::string status = payload::defaulted_text(p, "status", "active");
  QV_CHECK(require_known_text("status", status, kSpaceStatusTexts));
  const bool is_system = payload::boolean(p, "isSystem");
  const std::string created_at = payload::defaulted_text(p, "createdAt", event.client_created_at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", event.client_created_at);
  // A republished create carries an archived Space with its archive time.
  QV_TRY(auto archived_at, payload::nullable_text(p, "archivedAt"));
  // The lookup comes after all payload checks, so a malformed create is refused whether or not the
  // Space is held.
  QV_TRY(auto existing, store_facade::find_space(connection, event.entity_id));
  if (existing) {
    return apply_create_to_held_space(connection, clock, event, *existing, name, space_type_id, status, archived_at);
  }
  // claim_space_name works on an existing row, so the row goes in first under a name no record
  // holds. The same text fills both name and normalized_name through ?2, and the claim then
  // settles the real name.
  const std::string unclaimed = unclaimed_name(event.entity_id);
  QV_CHECK(run_write(connection,
                     "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, "
                     "updated_at, archived_at) values (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     "apply space create", event.entity_id, unclaimed, space_type_id, status, is_system, created_at,
                     updated_at, archived_at));
  QV_CHECK(claim_space_name(connection, clock, event, event.entity_id, name));
  // The new Space may have arrived under a type this device archived later in the service's order,
  // in which case it has to move on as it does elsewhere.
  return follow_later_local_archive(connection, clock, event, event.entity_id);
}

// The system Space keeps its name whatever a peer sends.
Status apply_space_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  // The name is read before the early return, so a rename without one is refused even when the
  // Space is not held.
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  // The claim needs an existing row, so a rename of a Space not held here is dropped without an
  // error.
  if (!space || space->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  QV_CHECK(run_write(connection, "update spaces set updated_at = ?1 where id = ?2", "apply space rename",
                     event.client_created_at, event.entity_id));
  return claim_space_name(connection, clock, event, space->id, name);
}

Status apply_space_update_type(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto space, store_facade::find_space(connection, event.entity_id));
  // The type being replaced is saved first. With no such Space there is nothing to save, and the
  // update below matches no row.
  if (space) QV_CHECK(record_sync_history(connection, clock, event, "spaceTypeId", space->space_type_id));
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
  // A missing or unusable sortOrder puts the type at the next free position. This matters only for
  // a new row, since a held type keeps its own order.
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
  if (existing) return apply_create_to_held_space_type(connection, clock, event, *existing, name, status, archived_at);
  // As with Spaces, the row is inserted under a placeholder and the claim on the next step gives
  // it its name.
  QV_CHECK(run_write(connection,
                     "insert into space_types (id, name, sort_order, status, is_system, created_at, updated_at, "
                     "archived_at) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     "apply space type create", event.entity_id, unclaimed_name(event.entity_id), sort_order, status,
                     is_system, created_at, updated_at, archived_at));
  return claim_space_type_name(connection, clock, event, event.entity_id, name);
}

Status apply_space_type_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_TRY(auto type, store_facade::find_space_type(connection, event.entity_id));
  QV_TRY(auto name, payload::required_text(event.payload, "name"));
  if (!type || type->is_system || payload::boolean(event.payload, kSettlesClashMember)) return {};
  // Unlike a Space rename, this one prefers the payload's own updatedAt and falls back to the
  // event's client time.
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  QV_CHECK(run_write(connection, "update space_types set updated_at = ?1 where id = ?2", "apply space type rename",
                     updated_at, event.entity_id));
  return claim_space_type_name(connection, clock, event, type->id, name);
}

}  // namespace quenvale::core::sync_apply
