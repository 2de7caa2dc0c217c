#pragma once
// Pieces of applying a pulled page of remote operations: the local-change
// check, the conflict history, the payload readers and the appliers that are
// not written inline. Every function works on a connection whose lock and
// transaction the caller holds.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_event.hpp"
#include "core/types.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace quenvale::core::sync_apply {

using support::Result;
using support::Status;

// How long a conflict-history row is meant to be kept.
inline constexpr std::int64_t kHistoryRetentionSeconds = 7'776'000;  // 90 days

// Whether a local operation of one of `op_types` on the same record is still
// pending or was accepted by the service after `event`. An event without a
// server sequence never loses.
// With `count_unsent_settlements` false, this device's unsent clash
// settlements (below) do not count.
Result<bool> has_newer_or_pending_local_op(sqlite::Connection& connection, const SyncEvent& event,
                                           std::span<const std::string_view> op_types,
                                           bool count_unsent_settlements = true);

// One sync_history row for the value `event` is about to overwrite.
Status record_sync_history(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                           std::string_view field_name, const std::optional<std::string>& old_value);

// ---- Refused operations
//
// A pulled operation that breaks a rule of this program (a payload it cannot
// read, a change of a system record) is refused on every device alike, since
// the rule looks only at the operation and the records every device holds:
// it is skipped with a history row, and the rest of its page applies.

// The history row of a refused operation has this field name and the reason
// as its old value.
inline constexpr std::string_view kRefusedField = "refused";

// Marks an error as a refusal of the operation it came from.
support::Error refusal(const support::Error& error);

// Why `event` may not change a system record (General, "Other" and the other
// system Space Types), in words for the person: an archive, restore or rename
// of one, a move of General to another Space Type, or a create of one held
// here that gives it another name, status or flag. None when it may.
Result<std::optional<std::string>> system_record_refusal(sqlite::Connection& connection, const SyncEvent& event);

// The history row of a refused operation.
Status record_refused_operation(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                std::string_view reason);

// The attachment records of the payload's "assets": none when the payload is
// not an object or has no such member; "decode item asset sync payload" when
// it does not read as a list of complete records.
Result<std::vector<ItemAsset>> item_assets_from_payload(const nlohmann::json& payload);

// Payload member readers; the member is looked up by exact name. Their
// failures are refusals.
namespace payload {
// A JSON string, else "sync payload missing string field {}".
Result<std::string> required_text(const nlohmann::json& payload, std::string_view name);
// A JSON string, else `fallback`.
std::string defaulted_text(const nlohmann::json& payload, std::string_view name, std::string_view fallback);
// A JSON string, else none.
std::optional<std::string> optional_text(const nlohmann::json& payload, std::string_view name);
// A JSON string, none when missing or null, else "sync payload field {} must be a string or null".
Result<std::optional<std::string>> nullable_text(const nlohmann::json& payload, std::string_view name);
// JSON true or false, else false.
bool boolean(const nlohmann::json& payload, std::string_view name);
// A JSON integer within signed 64 bits, else none.
std::optional<std::int64_t> integer(const nlohmann::json& payload, std::string_view name);
}  // namespace payload

// A remote enumeration text must be one this program knows, so a bad page
// fails here instead of leaving a row that no list can read.
Status require_known_text(std::string_view field, std::string_view value, std::span<const std::string_view> allowed);

// Local operations that win over a remote change of one field of a Space or
// Space Type. A create sets every field, so this device's own one, sent
// later or still to send, wins too.
namespace winning_ops {
inline constexpr std::array<std::string_view, 2> kSpaceRename{store_facade::op_type::kSpaceRename,
                                                              store_facade::op_type::kSpaceCreate};
inline constexpr std::array<std::string_view, 2> kSpaceTypeChange{store_facade::op_type::kSpaceUpdateType,
                                                                  store_facade::op_type::kSpaceCreate};
inline constexpr std::array<std::string_view, 3> kSpaceStatus{
    store_facade::op_type::kSpaceArchive, store_facade::op_type::kSpaceRestore, store_facade::op_type::kSpaceCreate};
inline constexpr std::array<std::string_view, 2> kSpaceTypeRename{store_facade::op_type::kSpaceTypeRename,
                                                                  store_facade::op_type::kSpaceTypeCreate};
inline constexpr std::array<std::string_view, 3> kSpaceTypeStatus{store_facade::op_type::kSpaceTypeArchive,
                                                                  store_facade::op_type::kSpaceTypeRestore,
                                                                  store_facade::op_type::kSpaceTypeCreate};
}  // namespace winning_ops

// ---- Clashes between devices (clashes.cpp)

// Payload member of an operation this device journals to settle a clash (a
// Space moved off an archived Space Type). A rename so marked, sent by a
// program that journalled its name settlements, chose no name: it is ignored.
inline constexpr std::string_view kSettlesClashMember = "settlesClash";
// The op_log rows of such operations not yet sent, as an SQL condition.
inline constexpr std::string_view kUnsentSettlementFilter =
    "sync_status = 'pending' and coalesce(json_extract(payload, '$.settlesClash'), 0) = 1";

// Names. Each Space and Space Type has the name chosen for it (by its
// creation or its latest rename, as every operation carries it) and the name
// it is stored under. Of the records that chose one name (as compared: Space
// names trimmed and lowered, Space Type names as their unique index), the
// system one, else the one created earlier, else the one with the smaller id
// keeps it; each next one takes the lowest "{chosen} ({n})", n from 2, that
// no record chose and no earlier one took, the chosen part cut so that the
// whole has at most kMaxNameCharacters. The rule is applied to the whole
// table, so every device that holds the same records with the same chosen
// names stores the same names, whatever order it met them in: no settlement
// is journalled. A chosen name that is not the stored one is kept in
// sync_state ("chosen_name/{entity type}/{id}") and is what snapshots carry.

// A name no record holds, for a row inserted before its claim settles it.
std::string unclaimed_name(std::string_view id);

// Records `name` as chosen for the existing row `id` and settles the table;
// each stored name that changes, and the chosen name when the claimant does
// not get it, is written to the history as replaced by `by`.
Status claim_space_name(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by,
                        std::string_view id, std::string_view name);
Status claim_space_type_name(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by,
                             std::string_view id, std::string_view name);

// Records a chosen name without settling, for a caller that settles once
// after many (a snapshot).
Status choose_name(sqlite::Connection& connection, std::string_view entity_type, std::string_view id,
                   std::string_view name);

// The chosen names kept apart from stored ones.
struct ChosenName {
  std::string entity_type;
  std::string id;
  std::string name;
};
Result<std::vector<ChosenName>> chosen_names_kept(sqlite::Connection& connection);

// Whether the rule may have stored a record that chose `chosen` as `stored`:
// the name itself or one of its "{chosen} ({n})".
bool may_be_given_for(std::string_view stored, std::string_view chosen);

// Settles both tables.
Status settle_names(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& by);

// After a rename made on this device and journalled just before: the name it
// stored is the one chosen, and the name it left may pass to another record,
// as it does on every device that applies the rename.
Status settle_after_local_rename(sqlite::Connection& connection, const support::Clock& clock,
                                 std::string_view entity_type, std::string_view id);

// Puts the chosen names into a snapshot built from the stored rows, so a
// device that applies it settles them by the same rule.
Status use_chosen_names(sqlite::Connection& connection, SyncSnapshot& snapshot);

// Called when a local operation of `op_types` wins over `event`: whether one
// still does once this device's unsent settlements of that field of that
// record are set aside. When none does, `event`, a later remote change, has
// superseded them: they are dropped and the event is to be applied.
Result<bool> local_op_wins_over_settlements(sqlite::Connection& connection, const SyncEvent& event,
                                            std::span<const std::string_view> op_types);

// Moves every Space whose Space Type is archived (but "Other") to "Other",
// journalled: a Space that met its type archived by another device.
Status settle_spaces_under_archived_types(sqlite::Connection& connection, const support::Clock& clock);

// After a remote change put a Space under a Space Type that this device
// archived later in the service's order: the archive, never applied here as
// a remote one, would have moved the Space on every other device, so it is
// moved here too (journalled), even when the type was restored since.
Status follow_later_local_archive(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                  std::string_view space_id);

// The same after a snapshot put a Space under a Space Type: only archives
// this device has not sent yet come after everything a snapshot holds.
Status follow_pending_local_archive(sqlite::Connection& connection, const support::Clock& clock,
                                    std::string_view space_id);

Status apply_space_create(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
Status apply_space_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
Status apply_space_update_type(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
Status apply_space_type_create(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
Status apply_space_type_rename(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
// The replacement must be active: else the Spaces go to "Other", journalled.
// A Space whose type this device chose later stays for the settlement above.
Status apply_space_type_archive(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event);
// The Space moves of a pulled archive alone: they happened on every device
// that met the archive, whatever later status change of the type this device
// has made, which keeps the type's status.
Status move_spaces_of_archived_type(sqlite::Connection& connection, const support::Clock& clock,
                                    const SyncEvent& event);

}  // namespace quenvale::core::sync_apply
