// Clashes between devices: two Spaces (or Space Types) that end up with one
// name, and Spaces whose Space Type another device archived meanwhile.
//
// Why every device ends the same: whenever a device stores a value that
// differs from what the operations it applied ask for, it journals that value
// as an operation of its own ("settlesClash" in the payload). A device's rows
// are therefore always what the service's log gives under the later-change-
// wins rule, with its own unsent operations last; once every device has sent
// and received everything, all have applied the same log and hold the same
// rows. The settling choice itself uses only the rows (system first, then the
// earlier creation time, then the smaller id keeps a name; the other takes the
// lowest free " (n)"), so two devices that settle one clash journal the same
// value. An unsent settlement is withdrawn when a later remote change of the
// same field arrives, so an author's own later rename or move is not
// overwritten by a settlement made before it was seen.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

#include "core/store.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core::sync_apply {

using sqlite::run_write;
using support::Error;

namespace {

namespace op = store_facade::op_type;

std::string normalized_space_name(std::string_view name) {
  return support::text::to_lower_full(support::text::trim(name));
}

// The record whose name is contested, as the rule compares it.
struct Contender {
  std::string id;
  bool is_system = false;
  std::string created_at;
};

bool keeps_name(const Contender& a, const Contender& b) {
  if (a.is_system != b.is_system) return a.is_system;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

// The two tables differ only in how a name is compared: Spaces by their
// normalized column, Space Types as the unique index on lower(name) does.
struct NameTable {
  bool spaces;
  std::string_view entity_type;
  std::string_view rename_op;
  std::string_view holder_sql;  // ?1 compared form of the name, ?2 own id
  std::string_view context;
};

constexpr NameTable kSpaceNames{
    true, store_facade::entity_type::kSpace, op::kSpaceRename,
    "select id, name, is_system, created_at from spaces where normalized_name = ?1 and id != ?2 limit 1",
    "settle space name clash"};

constexpr NameTable kSpaceTypeNames{
    false, store_facade::entity_type::kSpaceType, op::kSpaceTypeRename,
    "select id, name, is_system, created_at from space_types where lower(name) = lower(?1) and id != ?2 limit 1",
    "settle space type name clash"};

struct Holder {
  Contender contender;
  std::string name;
};

std::string compared_form(const NameTable& table, std::string_view name) {
  return table.spaces ? normalized_space_name(name) : std::string(name);
}

Result<std::optional<Holder>> holder_of(sqlite::Connection& connection, const NameTable& table, std::string_view name,
                                        std::string_view own_id) {
  const std::string context(table.context);
  QV_TRY_CTX(auto stmt, connection.prepare(table.holder_sql), context);
  QV_CHECK(stmt.bind_all(compared_form(table, name), own_id), context);
  QV_TRY_CTX(bool found, stmt.step(), context);
  if (!found) return std::optional<Holder>();
  Holder holder;
  QV_TRY_CTX(holder.contender.id, stmt.text(0), context);
  QV_TRY_CTX(holder.name, stmt.text(1), context);
  QV_TRY_CTX(auto is_system, stmt.integer(2), context);
  holder.contender.is_system = is_system != 0;
  QV_TRY_CTX(holder.contender.created_at, stmt.text(3), context);
  return std::optional<Holder>(std::move(holder));
}

// The lowest "{name} ({n})", n from 2, that no record but `own_id` holds.
Result<std::string> free_name(sqlite::Connection& connection, const NameTable& table, std::string_view name,
                              std::string_view own_id) {
  const std::string base = support::text::trim(name);
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    QV_TRY(auto holder, holder_of(connection, table, candidate, own_id));
    if (!holder) return candidate;
  }
}

// Journals this device's settling change and writes the history row of the
// value it replaces, naming the journalled operation as what replaced it.
Status journal_settlement(sqlite::Connection& connection, std::string_view entity_type, std::string_view entity_id,
                          std::string_view op_type, nlohmann::json payload, std::string_view field,
                          const std::optional<std::string>& old_value) {
  payload[std::string(kSettlesClashMember)] = true;
  QV_CHECK(store_facade::record_local_op(connection, entity_type, entity_id, op_type, payload,
                                         store_facade::kPayloadVersion));
  constexpr std::string_view kContext = "read settling operation";
  QV_TRY_CTX(auto stmt, connection.prepare("select client_op_id from op_log where rowid = last_insert_rowid()"),
             std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  if (!found) return Error(std::string(kContext));
  SyncEvent settling;
  QV_TRY_CTX(settling.client_op_id, stmt.text(0), std::string(kContext));
  settling.entity_type = entity_type;
  settling.entity_id = entity_id;
  return record_sync_history(connection, settling, field, old_value);
}

Status rename_settled(sqlite::Connection& connection, const NameTable& table, std::string_view id,
                      std::string_view from, std::string_view to) {
  const std::string now = support::now_rfc3339();
  if (table.spaces) {
    QV_CHECK(run_write(connection, "update spaces set name = ?1, normalized_name = ?2, updated_at = ?3 where id = ?4",
                       table.context, to, normalized_space_name(to), now, id));
  } else {
    QV_CHECK(run_write(connection, "update space_types set name = ?1, updated_at = ?2 where id = ?3", table.context, to,
                       now, id));
  }
  return journal_settlement(connection, table.entity_type, id, table.rename_op,
                            {{"fromName", from}, {"name", to}, {"updatedAt", now}}, "name", std::string(from));
}

Result<std::string> claim_name(sqlite::Connection& connection, const NameTable& table, const NameClaim& claim,
                               std::string_view name) {
  QV_TRY(auto holder, holder_of(connection, table, name, claim.id));
  if (!holder) return std::string(name);
  const Contender claimant{std::string(claim.id), claim.is_system, std::string(claim.created_at)};
  if (keeps_name(holder->contender, claimant)) {
    QV_TRY(auto other, free_name(connection, table, name, claim.id));
    // The claimant's row may not exist yet (a creation): only the journal and
    // the history are written here, the caller stores the name returned.
    QV_CHECK(journal_settlement(connection, table.entity_type, claim.id, table.rename_op,
                                {{"fromName", name}, {"name", other}, {"updatedAt", support::now_rfc3339()}}, "name",
                                std::string(name)));
    return other;
  }
  QV_TRY(auto other, free_name(connection, table, holder->name, holder->contender.id));
  QV_CHECK(rename_settled(connection, table, holder->contender.id, holder->name, other));
  return std::string(name);
}

Status settle_space_type(sqlite::Connection& connection, std::string_view space_id, std::string_view from,
                         std::string_view to) {
  const std::string now = support::now_rfc3339();
  QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                     "settle space type", to, now, space_id));
  return journal_settlement(connection, store_facade::entity_type::kSpace, space_id, op::kSpaceUpdateType,
                            {{"fromSpaceTypeId", from}, {"spaceTypeId", to}, {"updatedAt", now}}, "spaceTypeId",
                            std::string(from));
}

Result<std::vector<std::string>> texts(sqlite::Connection& connection, std::string_view sql, std::string_view context,
                                       std::string_view argument) {
  const std::string ctx(context);
  QV_TRY_CTX(auto stmt, connection.prepare(sql), ctx);
  QV_CHECK(stmt.bind_all(argument), ctx);
  std::vector<std::string> out;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), ctx);
    if (!has_row) return out;
    QV_TRY_CTX(auto text, stmt.text(0), ctx);
    out.push_back(std::move(text));
  }
}

}  // namespace

Result<std::string> claim_space_name(sqlite::Connection& connection, const NameClaim& claim, std::string_view name) {
  return claim_name(connection, kSpaceNames, claim, name);
}

Result<std::string> claim_space_type_name(sqlite::Connection& connection, const NameClaim& claim,
                                          std::string_view name) {
  return claim_name(connection, kSpaceTypeNames, claim, name);
}

Result<bool> local_op_wins_over_settlements(sqlite::Connection& connection, const SyncEvent& event,
                                            std::span<const std::string_view> op_types) {
  QV_TRY(bool wins, has_newer_or_pending_local_op(connection, event, op_types, false));
  if (wins) return true;
  QV_CHECK(run_write(connection,
                     fmt::format("delete from op_log where entity_type = ?1 and entity_id = ?2 and op_type = ?3 and {}",
                                 kUnsentSettlementFilter),
                     "withdraw clash settlement", event.entity_type, event.entity_id, event.op_type));
  return false;
}

Status apply_space_type_archive(sqlite::Connection& connection, const SyncEvent& event) {
  const std::string& type_id = event.entity_id;
  const std::string archived_at = payload::defaulted_text(event.payload, "archivedAt", event.client_created_at);
  const std::string requested =
      payload::defaulted_text(event.payload, "replacementSpaceTypeId", std::string(kOtherSpaceTypeId));
  QV_TRY(auto replacement, store_facade::find_space_type(connection, requested));
  // A replacement that another device archived meanwhile (or the type itself)
  // cannot take the Spaces: they go to "Other", and since that is not what
  // the operation asks, the move is journalled.
  const bool usable = replacement && replacement->status == SpaceStatus::active && replacement->id != type_id;
  const std::string target = usable ? requested : std::string(kOtherSpaceTypeId);

  // A Space this device moved out of the type only because it met it
  // archived is put back first: this archive, met now, is what moves it.
  QV_TRY(auto premature, texts(connection,
                               fmt::format("select entity_id from op_log where op_type = 'space.update_type' and {} "
                                           "and json_extract(payload, '$.fromSpaceTypeId') = ?1",
                                           kUnsentSettlementFilter),
                               "find premature space type settlements", type_id));
  for (const auto& space_id : premature) {
    QV_CHECK(run_write(connection,
                       fmt::format("delete from op_log where entity_id = ?1 and op_type = 'space.update_type' and {} "
                                   "and json_extract(payload, '$.fromSpaceTypeId') = ?2",
                                   kUnsentSettlementFilter),
                       "withdraw premature space type settlement", space_id, type_id));
    QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1 where id = ?2",
                       "restore space type before archive", type_id, space_id));
  }

  constexpr std::array<std::string_view, 2> kTypeChoices{op::kSpaceCreate, op::kSpaceUpdateType};
  QV_TRY(auto members, texts(connection, "select id from spaces where space_type_id = ?1 order by id",
                             "list spaces of archived space type", type_id));
  for (const auto& space_id : members) {
    SyncEvent move = event;
    move.entity_type = store_facade::entity_type::kSpace;
    move.entity_id = space_id;
    // A type chosen on this device after the archive wins like any later
    // change; the Space is settled after the page if the type stays archived.
    QV_TRY(bool chosen_later, has_newer_or_pending_local_op(connection, move, kTypeChoices));
    if (chosen_later) continue;
    if (!usable) {
      QV_CHECK(settle_space_type(connection, space_id, type_id, target));
      continue;
    }
    QV_CHECK(record_sync_history(connection, move, "spaceTypeId", type_id));
    QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                       "apply space type replacement", target, archived_at, space_id));
  }
  return run_write(connection,
                   "update space_types set status = 'archived', archived_at = ?1, updated_at = ?1 where id = ?2",
                   "apply space type archive", archived_at, type_id);
}

Status follow_later_local_archive(sqlite::Connection& connection, const SyncEvent& event, std::string_view space_id) {
  if (!event.server_seq) return {};
  QV_TRY(auto space, store_facade::find_space(connection, space_id));
  if (!space) return {};
  constexpr std::string_view kContext = "find later local space type archive";
  QV_TRY_CTX(auto stmt,
             connection.prepare("select coalesce(json_extract(payload, '$.replacementSpaceTypeId'), '') from op_log "
                                "where entity_type = ?1 and entity_id = ?2 and op_type = ?3 and (sync_status = "
                                "'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?4)) "
                                "order by rowid limit 1"),
             std::string(kContext));
  QV_CHECK(stmt.bind_all(store_facade::entity_type::kSpaceType, space->space_type_id, op::kSpaceTypeArchive,
                         *event.server_seq),
           std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  if (!found) return {};
  QV_TRY_CTX(auto requested, stmt.text(0), std::string(kContext));
  QV_TRY(auto replacement, store_facade::find_space_type(connection, requested));
  const bool usable =
      replacement && replacement->status == SpaceStatus::active && replacement->id != space->space_type_id;
  return settle_space_type(connection, space->id, space->space_type_id,
                           usable ? requested : std::string(kOtherSpaceTypeId));
}

Status settle_spaces_under_archived_types(sqlite::Connection& connection) {
  constexpr std::string_view kContext = "find spaces under archived space types";
  QV_TRY_CTX(
      auto stmt,
      connection.prepare("select s.id, s.space_type_id from spaces s join space_types t on t.id = s.space_type_id "
                         "where t.status != 'active' and t.id != ?1 order by s.id"),
      std::string(kContext));
  QV_CHECK(stmt.bind_all(kOtherSpaceTypeId), std::string(kContext));
  std::vector<std::pair<std::string, std::string>> stranded;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), std::string(kContext));
    if (!has_row) break;
    QV_TRY_CTX(auto space_id, stmt.text(0), std::string(kContext));
    QV_TRY_CTX(auto type_id, stmt.text(1), std::string(kContext));
    stranded.emplace_back(std::move(space_id), std::move(type_id));
  }
  for (const auto& [space_id, type_id] : stranded) {
    QV_CHECK(settle_space_type(connection, space_id, type_id, kOtherSpaceTypeId));
  }
  return {};
}

}  // namespace quenvale::core::sync_apply
