// Clashes between devices: two Spaces (or Space Types) that end up with one
// name, and Spaces whose Space Type another device archived meanwhile.
//
// Names: every device gives each record the name the rule in sync_apply.hpp
// assigns from all the records it holds and the names chosen for them. The
// chosen names follow the later-change-wins rule like any field, so once
// every device has sent and received everything all hold the same records
// with the same chosen names and store the same names; nothing is journalled
// for it, so a settlement can never call for another.
//
// Space Types: whenever a device stores a value that differs from what the
// operations it applied ask for (a Space it moves off an archived type), it
// journals that value as an operation of its own ("settlesClash" in the
// payload). A device's rows are therefore always what the service's log
// gives under the later-change-wins rule, with its own unsent operations
// last. An unsent settlement is withdrawn when a later remote change of the
// same field arrives, so an author's own later move is not overwritten by a
// settlement made before it was seen.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core/store_facade/on_connection.hpp"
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

// The two tables differ only in how a name is compared: Spaces by their
// normalized column, Space Types as the unique index on lower(name) does.
struct NameTable {
  bool spaces;
  std::string_view entity_type;
  std::string_view rows_sql;
  std::string_view context;
};

constexpr NameTable kSpaceNames{true, store_facade::entity_type::kSpace,
                                "select id, name, is_system, created_at from spaces order by id", "settle space names"};

constexpr NameTable kSpaceTypeNames{false, store_facade::entity_type::kSpaceType,
                                    "select id, name, is_system, created_at from space_types order by id",
                                    "settle space type names"};

const NameTable& table_of(std::string_view entity_type) {
  return entity_type == store_facade::entity_type::kSpaceType ? kSpaceTypeNames : kSpaceNames;
}

// The form two names clash in. Trimmed for Space Types too, so that a
// suffixed name never takes the compared form of a name someone chose.
std::string compared_form(const NameTable& table, std::string_view name) {
  return table.spaces ? normalized_space_name(name) : support::text::to_lower_ascii(support::text::trim(name));
}

// Held only inside the applying transaction: no name a user can give.
constexpr std::string_view kUnclaimedPrefix = "\x1f unclaimed ";

bool is_unclaimed(std::string_view name) { return name.starts_with(kUnclaimedPrefix); }

// A record's chosen name is kept apart only while it differs from the name
// the rule stored, in sync_state under this prefix and the record's
// "{entity type}/{id}".
constexpr std::string_view kChosenNamePrefix = "chosen_name/";

std::string chosen_name_key(std::string_view entity_type, std::string_view id) {
  return fmt::format("{}{}/{}", kChosenNamePrefix, entity_type, id);
}

struct NamedRecord {
  std::string id;
  std::string name;  // as stored
  bool is_system = false;
  std::string created_at;
  std::string chosen;
  std::string assigned;
};

// "{chosen} ({n})", the chosen part cut so that the whole keeps to the name
// rule (its characters counted as scalar values, after trimming). The cut
// depends on the text alone, so every device stores the same name.
std::string suffixed_name(std::string_view chosen, int n) {
  const std::string suffix = fmt::format(" ({})", n);
  const std::string base = support::text::trim(chosen);
  std::string cut = support::text::truncate_scalars(base, kMaxNameCharacters - suffix.size());
  if (cut.size() != base.size()) cut = support::text::trim_end(cut);
  return cut + suffix;
}

bool keeps_name(const NamedRecord& a, const NamedRecord& b) {
  if (a.is_system != b.is_system) return a.is_system;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

Result<std::map<std::string, std::string>> chosen_names(sqlite::Connection& connection, const NameTable& table) {
  const std::string prefix = chosen_name_key(table.entity_type, "");
  const std::string context(table.context);
  QV_TRY_CTX(auto stmt,
             connection.prepare("select substr(key, length(?1) + 1), value from sync_state "
                                "where substr(key, 1, length(?1)) = ?1"),
             context);
  QV_CHECK(stmt.bind_all(prefix), context);
  std::map<std::string, std::string> out;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), context);
    if (!has_row) return out;
    QV_TRY_CTX(auto id, stmt.text(0), context);
    QV_TRY_CTX(auto name, stmt.text(1), context);
    out.emplace(std::move(id), std::move(name));
  }
}

Result<std::vector<NamedRecord>> named_records(sqlite::Connection& connection, const NameTable& table,
                                               const std::map<std::string, std::string>& chosen) {
  const std::string context(table.context);
  QV_TRY_CTX(auto stmt, connection.prepare(table.rows_sql), context);
  std::vector<NamedRecord> out;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), context);
    if (!has_row) break;
    NamedRecord r;
    QV_TRY_CTX(r.id, stmt.text(0), context);
    QV_TRY_CTX(r.name, stmt.text(1), context);
    QV_TRY_CTX(auto is_system, stmt.integer(2), context);
    r.is_system = is_system != 0;
    QV_TRY_CTX(r.created_at, stmt.text(3), context);
    const auto it = chosen.find(r.id);
    r.chosen = it != chosen.end() ? it->second : r.name;
    out.push_back(std::move(r));
  }
  return out;
}

// The rule over the whole table at once, so that it depends only on the
// records and the names chosen for them, never on the order a device met
// them: the records choosing one compared form are ranked, the first keeps
// its chosen name and each next one takes the lowest "{chosen} ({n})", n
// from 2, whose compared form no record chose and no earlier one took.
void assign_names(const NameTable& table, std::vector<NamedRecord>& records) {
  std::map<std::string, std::vector<NamedRecord*>> claims;
  std::set<std::string> taken;
  for (auto& r : records) {
    std::string form = compared_form(table, r.chosen);
    taken.insert(form);
    claims[std::move(form)].push_back(&r);
  }
  for (auto& [form, contenders] : claims) {
    std::sort(contenders.begin(), contenders.end(),
              [](const NamedRecord* a, const NamedRecord* b) { return keeps_name(*a, *b); });
    contenders.front()->assigned = contenders.front()->chosen;
    int n = 1;
    for (std::size_t rank = 1; rank < contenders.size(); ++rank) {
      std::string candidate;
      do {
        candidate = suffixed_name(contenders[rank]->chosen, ++n);
      } while (!taken.insert(compared_form(table, candidate)).second);
      contenders[rank]->assigned = std::move(candidate);
    }
  }
}

// What to tell the user of a stored name the rule changed, if anything: a
// record given a suffix instead of the name chosen for it, or given that name
// back. A name that came with the remote change (a new record, a rename, a
// name chosen elsewhere) lost to a record this device holds; a name this
// device's record held lost to one another device has.
std::optional<std::string> rename_sentence(const NameTable& table, const NamedRecord& r, std::string_view claimant) {
  const std::string_view kind = table.spaces ? "Space" : "Space Type";
  const bool suffixed_before = r.name != r.chosen && may_be_given_for(r.name, r.chosen);
  const bool came_with_change = r.id == claimant || is_unclaimed(r.name) || (r.name != r.chosen && !suffixed_before);
  const auto shown = [](std::string_view name) { return support::text::printable(name); };
  if (r.assigned != r.chosen) {
    if (came_with_change) {
      return fmt::format("Renamed '{}' to '{}': this device has a {} with that name", shown(r.chosen),
                         shown(r.assigned), kind);
    }
    if (r.name == r.chosen) {
      return fmt::format("Renamed '{}' to '{}': another device has a {} with that name", shown(r.chosen),
                         shown(r.assigned), kind);
    }
    return std::nullopt;  // one suffix for another
  }
  if (suffixed_before && !came_with_change) {
    return fmt::format("Renamed '{}' back to '{}': no other {} has that name now", shown(r.name), shown(r.assigned),
                       kind);
  }
  return std::nullopt;
}

// Kept until a run's answer tells it: the first sentence, then a count.
Status note_rename(sqlite::Connection& connection, std::string_view sentence) {
  QV_TRY(const auto first, store_facade::stored_sync_value(connection, store_facade::kSyncRenameNoticeKey));
  if (!first) return store_facade::set_sync_state_value(connection, store_facade::kSyncRenameNoticeKey, sentence);
  QV_TRY(const auto more, store_facade::stored_sync_value(connection, store_facade::kSyncRenameNoticeMoreKey));
  std::int64_t n = 0;
  if (more) std::from_chars(more->data(), more->data() + more->size(), n);
  return store_facade::set_sync_state_value(connection, store_facade::kSyncRenameNoticeMoreKey, std::to_string(n + 1));
}

Status store_name(sqlite::Connection& connection, const NameTable& table, std::string_view id, std::string_view name,
                  std::string_view compared) {
  if (table.spaces) {
    return run_write(connection, "update spaces set name = ?1, normalized_name = ?2 where id = ?3", table.context, name,
                     compared, id);
  }
  return run_write(connection, "update space_types set name = ?1 where id = ?2", table.context, name, id);
}

// Gives every record of the table the name the rule assigns. Each stored
// name that changes is written to the history as replaced by `by`; so is the
// name chosen for `claimant` when the rule does not give it that name. With
// `tell` (remote changes), a rename the user should hear of is noted.
Status settle_table(sqlite::Connection& connection, const support::Clock& clock, const NameTable& table,
                    const SyncEvent& by, std::string_view claimant, bool tell) {
  QV_TRY(auto kept, chosen_names(connection, table));
  QV_TRY(auto records, named_records(connection, table, kept));
  assign_names(table, records);
  std::vector<const NamedRecord*> renamed;
  for (const auto& r : records) {
    if (r.assigned != r.name) renamed.push_back(&r);
  }
  // Names may pass from one record to another: every renamed record lets
  // go of its old name before any takes its new one.
  for (const auto* r : renamed) {
    const std::string unclaimed = unclaimed_name(r->id);
    QV_CHECK(store_name(connection, table, r->id, unclaimed, unclaimed));
  }
  for (const auto* r : renamed) {
    QV_CHECK(store_name(connection, table, r->id, r->assigned, compared_form(table, r->assigned)));
    SyncEvent settling = by;
    settling.entity_type = table.entity_type;
    settling.entity_id = r->id;
    if (!is_unclaimed(r->name)) QV_CHECK(record_sync_history(connection, clock, settling, "name", r->name));
    if (r->id == claimant && r->chosen != r->assigned && r->chosen != r->name) {
      QV_CHECK(record_sync_history(connection, clock, settling, "name", r->chosen));
    }
    if (!tell) continue;
    if (const auto sentence = rename_sentence(table, *r, claimant)) QV_CHECK(note_rename(connection, *sentence));
  }
  for (const auto& r : records) {
    const auto it = kept.find(r.id);
    const std::string key = chosen_name_key(table.entity_type, r.id);
    if (r.chosen != r.assigned) {
      if (it == kept.end() || it->second != r.chosen) {
        QV_CHECK(store_facade::set_sync_state_value(connection, key, r.chosen));
      }
    } else if (it != kept.end()) {
      QV_CHECK(run_write(connection, "delete from sync_state where key = ?1", table.context, key));
    }
    if (it != kept.end()) kept.erase(it);
  }
  // Left: chosen names of records that are gone.
  for (const auto& [id, name] : kept) {
    QV_CHECK(run_write(connection, "delete from sync_state where key = ?1", table.context,
                       chosen_name_key(table.entity_type, id)));
  }
  return {};
}

Status claim_name(sqlite::Connection& connection, const support::Clock& clock, const NameTable& table,
                  const SyncEvent& by, std::string_view id, std::string_view name) {
  QV_CHECK(store_facade::set_sync_state_value(connection, chosen_name_key(table.entity_type, id), name));
  return settle_table(connection, clock, table, by, id, true);
}

// The operation this connection journalled last.
Result<std::string> last_journalled_op_id(sqlite::Connection& connection) {
  const std::string context = "read journalled operation";
  QV_TRY_CTX(auto stmt, connection.prepare("select client_op_id from op_log where rowid = last_insert_rowid()"),
             context);
  QV_TRY_CTX(bool found, stmt.step(), context);
  if (!found) return Error(context);
  QV_TRY_CTX(auto id, stmt.text(0), context);
  return id;
}

// Journals this device's settling change and writes the history row of the
// value it replaces, naming the journalled operation as what replaced it.
Status journal_settlement(sqlite::Connection& connection, const support::Clock& clock, std::string_view entity_type,
                          std::string_view entity_id, std::string_view op_type, nlohmann::json payload,
                          std::string_view field, const std::optional<std::string>& old_value) {
  payload[std::string(kSettlesClashMember)] = true;
  QV_CHECK(store_facade::record_local_op(connection, clock, entity_type, entity_id, op_type, payload,
                                         store_facade::kPayloadVersion));
  SyncEvent settling;
  QV_TRY(settling.client_op_id, last_journalled_op_id(connection));
  settling.entity_type = entity_type;
  settling.entity_id = entity_id;
  return record_sync_history(connection, clock, settling, field, old_value);
}

Status settle_space_type(sqlite::Connection& connection, const support::Clock& clock, std::string_view space_id,
                         std::string_view from, std::string_view to) {
  const std::string now = support::format_rfc3339_utc(clock.now());
  QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                     "settle space type", to, now, space_id));
  return journal_settlement(connection, clock, store_facade::entity_type::kSpace, space_id, op::kSpaceUpdateType,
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

std::string unclaimed_name(std::string_view id) { return fmt::format("{}{}", kUnclaimedPrefix, id); }

Status claim_space_name(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by,
                        std::string_view id, std::string_view name) {
  return claim_name(connection, clock, kSpaceNames, by, id, name);
}

Status claim_space_type_name(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by,
                             std::string_view id, std::string_view name) {
  return claim_name(connection, clock, kSpaceTypeNames, by, id, name);
}

Status choose_name(sqlite::Connection& connection, std::string_view entity_type, std::string_view id,
                   std::string_view name) {
  return store_facade::set_sync_state_value(connection, chosen_name_key(entity_type, id), name);
}

Result<std::vector<ChosenName>> chosen_names_kept(sqlite::Connection& connection) {
  std::vector<ChosenName> out;
  for (const NameTable* table : {&kSpaceTypeNames, &kSpaceNames}) {
    QV_TRY(auto names, chosen_names(connection, *table));
    for (auto& [id, name] : names) out.push_back({std::string(table->entity_type), id, std::move(name)});
  }
  return out;
}

bool may_be_given_for(std::string_view stored, std::string_view chosen) {
  if (stored == chosen) return true;
  if (!stored.ends_with(")")) return false;
  const std::size_t open = stored.rfind(" (");
  if (open == std::string_view::npos) return false;
  const std::string_view digits = stored.substr(open + 2, stored.size() - open - 3);
  if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return stored == suffixed_name(chosen, std::stoi(std::string(digits)));
}

Status settle_after_local_rename(sqlite::Connection& connection, const support::Clock& clock,
                                 std::string_view entity_type, std::string_view id) {
  const NameTable& table = table_of(entity_type);
  QV_CHECK(
      run_write(connection, "delete from sync_state where key = ?1", table.context, chosen_name_key(entity_type, id)));
  SyncEvent by;
  QV_TRY(by.client_op_id, last_journalled_op_id(connection));
  return settle_table(connection, clock, table, by, {}, false);
}

Status settle_names(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by) {
  QV_CHECK(settle_table(connection, clock, kSpaceTypeNames, by, {}, true));
  return settle_table(connection, clock, kSpaceNames, by, {}, true);
}

Status use_chosen_names(sqlite::Connection& connection, SyncSnapshot& snapshot) {
  QV_TRY(const auto type_names, chosen_names(connection, kSpaceTypeNames));
  for (auto& type : snapshot.space_types) {
    if (const auto it = type_names.find(type.id); it != type_names.end()) type.name = it->second;
  }
  QV_TRY(const auto space_names, chosen_names(connection, kSpaceNames));
  for (auto& space : snapshot.spaces) {
    if (const auto it = space_names.find(space.id); it != space_names.end()) space.name = it->second;
  }
  return {};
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

Status move_spaces_of_archived_type(sqlite::Connection& connection, const support::Clock& clock,
                                    const SyncEvent& event) {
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

  // A Space this device already moved out of the type because it met it
  // archived stays where it is: that move reaches every device like any
  // other, while devices that told the vault of theirs would not follow a
  // Space put back here.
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
      QV_CHECK(settle_space_type(connection, clock, space_id, type_id, target));
      continue;
    }
    QV_CHECK(record_sync_history(connection, clock, move, "spaceTypeId", type_id));
    QV_CHECK(run_write(connection, "update spaces set space_type_id = ?1, updated_at = ?2 where id = ?3",
                       "apply space type replacement", target, archived_at, space_id));
    // The replacement may be a type this device archived later: on every
    // other device that archive met the Space there and moved it on.
    QV_CHECK(follow_later_local_archive(connection, clock, event, space_id));
  }
  return {};
}

Status apply_space_type_archive(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(move_spaces_of_archived_type(connection, clock, event));
  const std::string archived_at = payload::defaulted_text(event.payload, "archivedAt", event.client_created_at);
  return run_write(connection,
                   "update space_types set status = 'archived', archived_at = ?1, updated_at = ?1 where id = ?2",
                   "apply space type archive", archived_at, event.entity_id);
}

namespace {

// `after`: the service position of what set the Space's type; none for a
// snapshot, which only this device's pending changes follow.
Status follow_local_archive_after(sqlite::Connection& connection, const support::Clock& clock,
                                  std::string_view space_id, std::optional<std::int64_t> after) {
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
                         after.value_or(std::numeric_limits<std::int64_t>::max())),
           std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  if (!found) return {};
  QV_TRY_CTX(auto requested, stmt.text(0), std::string(kContext));
  QV_TRY(auto replacement, store_facade::find_space_type(connection, requested));
  const bool usable =
      replacement && replacement->status == SpaceStatus::active && replacement->id != space->space_type_id;
  return settle_space_type(connection, clock, space->id, space->space_type_id,
                           usable ? requested : std::string(kOtherSpaceTypeId));
}

}  // namespace

Status follow_later_local_archive(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                  std::string_view space_id) {
  if (!event.server_seq) return {};
  return follow_local_archive_after(connection, clock, space_id, event.server_seq);
}

Status follow_pending_local_archive(sqlite::Connection& connection, const support::Clock& clock,
                                    std::string_view space_id) {
  return follow_local_archive_after(connection, clock, space_id, std::nullopt);
}

Status settle_spaces_under_archived_types(sqlite::Connection& connection, const support::Clock& clock) {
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
    QV_CHECK(settle_space_type(connection, clock, space_id, type_id, kOtherSpaceTypeId));
  }
  return {};
}

}  // namespace quenvale::core::sync_apply
