// Writing remote changes into the store: one pulled page of operations, or a
// whole snapshot, each in one transaction. Neither journals a remote change,
// emits an event or touches an attachment file. Journalled are only what this
// device adds of its own: what it decides to settle a clash between devices
// (core/sync_apply/clashes.cpp), and, while it sends its data to the vault
// again, the attachments it holds that the vault's copy of an item lacks, as
// attached, so the push sends them (with their files) again.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <tuple>

#include "core/assets/asset_files.hpp"
#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "core/sync_event.hpp"
#include "core/sync_state.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

using sqlite::run_write;
namespace payload = sync_apply::payload;

namespace {

constexpr std::int64_t kMaxPayloadVersion = 6;

constexpr std::string_view kItemStatusTexts[] = {"inbox", "deleted"};
constexpr std::string_view kItemKindTexts[] = {"plain", "question"};
constexpr std::string_view kQueueIdTexts[] = {"inbox", "questions"};

namespace op = store_facade::op_type;

// Local operations that win over a remote one of the same field group. A
// create sets every field: one this device sent later (a record it sent to
// the vault again) or has still to send wins like a change of that field.
constexpr std::array<std::string_view, 3> kStatusOps{op::kItemDelete, op::kItemRestore, op::kItemCreate};
constexpr std::array<std::string_view, 2> kStarOps{op::kItemUpdateStar, op::kItemCreate};
constexpr std::array<std::string_view, 2> kBodyOps{op::kItemUpdateBody, op::kItemCreate};
constexpr std::array<std::string_view, 2> kReorderOps{op::kItemReorder, op::kItemCreate};
constexpr std::array<std::string_view, 2> kMoveOps{op::kItemUpdateSpace, op::kItemCreate};
// A create's list of attachments replaces the item's.
constexpr std::array<std::string_view, 1> kAssetListOps{op::kItemCreate};
// Spaces and Space Types get the same rule for their single-field changes,
// so two devices that change one field at once end with the same value.
namespace winning = sync_apply::winning_ops;

std::string normalized_space_name(std::string_view name) {
  return support::text::to_lower_full(support::text::trim(name));
}

// The SQL for the Space id in parameter `index` when such a Space exists, else
// General's: an item in a Space this store does not have would be in no list.
std::string known_space_or_general(int index) {
  return fmt::format("coalesce((select id from spaces where id = ?{}), '{}')", index, kGeneralSpaceId);
}

// The INSERT of a remote item, its Space made one this store has; `tail`
// follows the values.
std::string item_insert_sql(std::string_view tail = {}) {
  return records::insert_sql<ConsumableItem>("insert", {}, tail, {{"space_id", &known_space_or_general}});
}

// Whether `event` is one of this device's own operations. One it still holds
// as pending (the service took it but its reply was lost, and this device
// pulls before it pushes again, as when it starts over) is marked sent at
// the event's place: else it would count as newer than every change after
// that place and keep those changes out.
Result<bool> is_echo(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  constexpr std::string_view kContext = "check local sync event";
  QV_TRY_CTX(auto stmt,
             connection.prepare_kept("select sync_status = 'pending' from op_log where client_op_id = ?1 limit 1"),
             std::string(kContext));
  QV_CHECK(stmt.bind_all(event.client_op_id), std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  if (!found) return false;
  QV_TRY_CTX(const auto pending, stmt.integer(0), std::string(kContext));
  if (pending == 0 || !event.server_seq) return true;
  QV_CHECK(run_write(connection,
                     "update op_log set sync_status = 'synced', server_seq = ?1, synced_at = ?2, sync_error = null "
                     "where client_op_id = ?3 and sync_status = 'pending'",
                     "mark pulled own operation sent", *event.server_seq, support::now_rfc3339(clock),
                     event.client_op_id));
  return true;
}

// Looks the item up and, when it exists, records the field about to change.
template <class OldValue>
Status history_for_item(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                        std::string_view field, OldValue old_value) {
  QV_TRY(auto item, get_item_by_id(connection, event.entity_id));
  if (!item) return {};
  return sync_apply::record_sync_history(connection, clock, event, field, old_value(*item));
}

std::optional<std::string> status_text(const ConsumableItem& item) {
  return std::string(item.status == ItemStatus::deleted ? "deleted" : "inbox");
}

// Whether this device attached (`op_type` attach) or detached the attachment
// `asset_id` of the event's item in an operation still to send or sent after
// the event.
Result<bool> later_local_asset_op(sqlite::Connection& connection, const SyncEvent& event, std::string_view op_type,
                                  std::string_view asset_id) {
  // As for fields, an event without a server sequence never loses.
  if (!event.server_seq) return false;
  constexpr std::string_view kContext = "check later local attachment change";
  const std::string_view names =
      op_type == op::kItemAttachAssets
          ? "exists (select 1 from json_each(op_log.payload, '$.assets') a where json_extract(a.value, '$.id') = ?4)"
          : "json_extract(payload, '$.assetId') = ?4";
  QV_TRY_CTX(auto stmt,
             connection.prepare(fmt::format(
                 "select 1 from op_log where entity_type = 'item' and entity_id = ?1 and op_type = ?2 and "
                 "(sync_status = 'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?3)) "
                 "and {} limit 1",
                 names)),
             std::string(kContext));
  QV_CHECK(stmt.bind_all(event.entity_id, op_type, *event.server_seq, asset_id), std::string(kContext));
  QV_TRY_CTX(bool found, stmt.step(), std::string(kContext));
  return found;
}

// The attachments an item ends with when a create names `listed`: those it
// lists, less any this device detached later, plus any it attached later.
Result<std::vector<ItemAsset>> attachments_after_create(sqlite::Connection& connection, const SyncEvent& event,
                                                        const std::vector<ItemAsset>& listed,
                                                        const std::vector<ItemAsset>& held) {
  std::vector<ItemAsset> out;
  for (const auto& asset : listed) {
    QV_TRY(bool detached, later_local_asset_op(connection, event, op::kItemDetachAsset, asset.id));
    if (!detached) out.push_back(asset);
  }
  for (const auto& asset : held) {
    if (std::any_of(listed.begin(), listed.end(), [&](const ItemAsset& a) { return a.id == asset.id; })) continue;
    QV_TRY(bool attached, later_local_asset_op(connection, event, op::kItemAttachAssets, asset.id));
    if (attached) out.push_back(asset);
  }
  return out;
}

// While a republish reason is stored, this device sends its data to the
// vault again, which may have lost what it holds.
Result<bool> sending_data_again(sqlite::Connection& connection) {
  QV_TRY_CTX(auto reason, store_facade::stored_sync_value(connection, store_facade::kSyncRepublishKey),
             "check sync republish reason");
  return reason.has_value();
}

// The attachments `held` has that `given` lacks stay, and are journalled as
// attached so the push sends them (with their files) again.
Status keep_attachments_the_vault_lacks(sqlite::Connection& connection, const support::Clock& clock,
                                        const ConsumableItem& held, const ConsumableItem& given) {
  std::vector<ItemAsset> kept;
  for (const auto& asset : held.assets) {
    const bool listed =
        std::any_of(given.assets.begin(), given.assets.end(), [&](const ItemAsset& a) { return a.id == asset.id; });
    if (!listed) kept.push_back(asset);
  }
  if (kept.empty()) return {};
  QV_CHECK(assets::upsert_item_asset(connection, kept), "keep attachments the vault lacks");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& asset : kept) list.push_back(item_asset_to_value(asset));
  return store_facade::record_local_op(
      connection, clock, store_facade::entity_type::kItem, held.id, op::kItemAttachAssets,
      nlohmann::json{{"assets", std::move(list)}, {"updatedAt", support::now_rfc3339(clock)}},
      store_facade::payload_version_for(op::kItemAttachAssets));
}

// A create of an item this device holds (another device sent its records
// to the vault again, after a reset vault or a restored backup) is a change
// of each field, each under the rule of that field's own operations, so
// every device ends with the value the service's order gives.
Status apply_create_to_held_item(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                                 const ConsumableItem& held, const ConsumableItem& given) {
  bool changed = false;
  const auto take = [&](std::span<const std::string_view> ops, bool differs, std::string_view field,
                        const std::optional<std::string>& before, auto write) -> Status {
    if (!differs) return {};
    QV_TRY(bool local_wins, sync_apply::has_newer_or_pending_local_op(connection, event, ops));
    if (local_wins) return {};
    changed = true;
    QV_CHECK(sync_apply::record_sync_history(connection, clock, event, field, before));
    return write();
  };
  constexpr std::string_view kContext = "apply item create to a held item";
  QV_CHECK(take(kBodyOps, held.body != given.body, "body", held.body, [&] {
    return run_write(connection, "update items set body = ?1 where id = ?2", kContext, given.body, held.id);
  }));
  QV_CHECK(take(kStarOps, held.starred_at != given.starred_at, "starredAt", held.starred_at, [&] {
    return run_write(connection, "update items set starred_at = ?1 where id = ?2", kContext, given.starred_at, held.id);
  }));
  QV_CHECK(take(kStatusOps,
                std::tie(held.status, held.deleted_at, held.purge_after) !=
                    std::tie(given.status, given.deleted_at, given.purge_after),
                "status", status_text(held), [&] {
                  return run_write(connection,
                                   "update items set status = ?1, deleted_at = ?2, purge_after = ?3 where id = ?4",
                                   kContext, to_string(given.status), given.deleted_at, given.purge_after, held.id);
                }));
  QV_CHECK(take(kMoveOps, held.space_id != given.space_id, "spaceId", held.space_id, [&] {
    return run_write(connection, fmt::format("update items set space_id = {} where id = ?2", known_space_or_general(1)),
                     kContext, given.space_id, held.id);
  }));
  QV_CHECK(take(kReorderOps, held.sort_key != given.sort_key, "sortKey", held.sort_key, [&] {
    return run_write(connection, "update items set sort_key = ?1 where id = ?2", kContext, given.sort_key, held.id);
  }));
  QV_TRY(bool local_list_wins, sync_apply::has_newer_or_pending_local_op(connection, event, kAssetListOps));
  if (!local_list_wins) {
    QV_TRY(auto assets, attachments_after_create(connection, event, given.assets, held.assets));
    QV_CHECK(run_write(connection, "delete from item_assets where item_id = ?1", kContext, held.id));
    QV_CHECK(assets::upsert_item_asset(connection, assets), "apply item create assets");
    QV_TRY(bool again, sending_data_again(connection));
    if (again) QV_CHECK(keep_attachments_the_vault_lacks(connection, clock, held, given));
  }
  if (changed && given.updated_at > held.updated_at) {
    QV_CHECK(
        run_write(connection, "update items set updated_at = ?1 where id = ?2", kContext, given.updated_at, held.id));
  }
  return {};
}

Status apply_item_create(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  const auto& p = event.payload;
  QV_TRY(auto assets, sync_apply::item_assets_from_payload(p));
  QV_TRY(auto starred_at, payload::nullable_text(p, "starredAt"));
  // A republished create carries a deleted item with its trash times.
  QV_TRY(auto deleted_at, payload::nullable_text(p, "deletedAt"));
  QV_TRY(auto purge_after, payload::nullable_text(p, "purgeAfter"));
  QV_TRY(auto body, payload::required_text(p, "body"));
  const std::string& at = event.client_created_at;
  const std::string body_format = payload::defaulted_text(p, "bodyFormat", "plain");
  const std::string status = payload::defaulted_text(p, "status", "inbox");
  const std::string kind = payload::defaulted_text(p, "kind", "plain");
  const std::string queue_id = payload::defaulted_text(p, "queueId", "inbox");
  QV_CHECK(sync_apply::require_known_text("status", status, kItemStatusTexts));
  QV_CHECK(sync_apply::require_known_text("kind", kind, kItemKindTexts));
  QV_CHECK(sync_apply::require_known_text("queueId", queue_id, kQueueIdTexts));
  const std::string space_id = payload::defaulted_text(p, "spaceId", kGeneralSpaceId);
  const std::string sort_key = payload::defaulted_text(p, "sortKey", fmt::format("{}:{}", at, event.entity_id));
  const std::string source = payload::defaulted_text(p, "source", "sync");
  const std::string created_at = payload::defaulted_text(p, "createdAt", at);
  const std::string updated_at = payload::defaulted_text(p, "updatedAt", at);
  QV_TRY(auto held, get_item_by_id(connection, event.entity_id));
  if (held) {
    ConsumableItem given;
    given.body = body;
    given.starred_at = starred_at;
    given.status = status == "deleted" ? ItemStatus::deleted : ItemStatus::inbox;
    given.deleted_at = deleted_at;
    given.purge_after = purge_after;
    given.space_id = space_id;
    given.sort_key = sort_key;
    given.updated_at = updated_at;
    given.assets = std::move(assets);
    return apply_create_to_held_item(connection, clock, event, *held, given);
  }
  ConsumableItem row;
  row.id = event.entity_id;
  row.body = body;
  row.body_format = body_format;
  QV_TRY(row.status, item_status_from_text(status));
  QV_TRY(row.kind, item_kind_from_text(kind));
  QV_TRY(row.queue_id, queue_id_from_text(queue_id));
  row.space_id = space_id;
  row.sort_key = sort_key;
  row.source = source;
  row.created_at = created_at;
  row.updated_at = updated_at;
  row.deleted_at = deleted_at;
  row.purge_after = purge_after;
  row.starred_at = starred_at;
  QV_CHECK(sqlite::run_write_values(connection, item_insert_sql(), "apply item create", records::row_values(row)));
  QV_CHECK(assets::upsert_item_asset(connection, assets), "apply item create assets");
  return {};
}

Status apply_item_delete(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(history_for_item(connection, clock, event, "status", status_text));
  const std::string deleted_at = payload::defaulted_text(event.payload, "deletedAt", event.client_created_at);
  const auto purge_after = payload::optional_text(event.payload, "purgeAfter");
  return run_write(connection,
                   "update items set status = 'deleted', deleted_at = ?1, purge_after = ?2, updated_at = ?3 "
                   "where id = ?4",
                   "apply item delete", deleted_at, purge_after, deleted_at, event.entity_id);
}

Status apply_item_restore(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(history_for_item(connection, clock, event, "status", status_text));
  return run_write(connection,
                   "update items set status = 'inbox', deleted_at = null, purge_after = null, updated_at = ?1 "
                   "where id = ?2",
                   "apply item restore", event.client_created_at, event.entity_id);
}

Status apply_item_star(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(
      history_for_item(connection, clock, event, "starredAt", [](const ConsumableItem& i) { return i.starred_at; }));
  QV_TRY(auto starred_at, payload::nullable_text(event.payload, "starredAt"));
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  return run_write(connection, "update items set starred_at = ?1, updated_at = ?2 where id = ?3",
                   "apply item star update", starred_at, updated_at, event.entity_id);
}

Status apply_item_body(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(history_for_item(connection, clock, event, "body",
                            [](const ConsumableItem& i) { return std::optional<std::string>(i.body); }));
  QV_TRY(auto body, payload::required_text(event.payload, "body"));
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  return run_write(connection, "update items set body = ?1, updated_at = ?2 where id = ?3", "apply item body update",
                   body, updated_at, event.entity_id);
}

Status apply_item_reorder(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(history_for_item(connection, clock, event, "sortKey",
                            [](const ConsumableItem& i) { return std::optional<std::string>(i.sort_key); }));
  QV_TRY(auto sort_key, payload::required_text(event.payload, "sortKey"));
  const std::string updated_at = payload::defaulted_text(event.payload, "updatedAt", event.client_created_at);
  return run_write(connection, "update items set sort_key = ?1, updated_at = ?2 where id = ?3", "apply item reorder",
                   sort_key, updated_at, event.entity_id);
}

Status apply_item_move(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  QV_CHECK(history_for_item(connection, clock, event, "spaceId",
                            [](const ConsumableItem& i) { return std::optional<std::string>(i.space_id); }));
  QV_TRY(auto to_space_id, payload::required_text(event.payload, "toSpaceId"));
  return run_write(
      connection,
      fmt::format("update items set space_id = {}, updated_at = ?2 where id = ?3", known_space_or_general(1)),
      "apply item space update", to_space_id, event.client_created_at, event.entity_id);
}

Status bump_updated_at(sqlite::Connection& connection, const SyncEvent& event, std::string_view context) {
  const auto updated_at = payload::optional_text(event.payload, "updatedAt");
  if (!updated_at) return {};
  return run_write(connection, "update items set updated_at = ?1 where id = ?2", context, *updated_at, event.entity_id);
}

Status apply_item_attach(sqlite::Connection& connection, const support::Clock& /*clock*/, const SyncEvent& event) {
  QV_TRY(auto item, get_item_by_id(connection, event.entity_id));
  if (!item) return {};
  QV_TRY(auto listed, sync_apply::item_assets_from_payload(event.payload));
  // An attachment this device detached later stays detached.
  std::vector<ItemAsset> assets;
  for (auto& asset : listed) {
    QV_TRY(bool detached, later_local_asset_op(connection, event, op::kItemDetachAsset, asset.id));
    if (!detached) assets.push_back(std::move(asset));
  }
  QV_CHECK(assets::upsert_item_asset(connection, assets), "apply item attach assets");
  return bump_updated_at(connection, event, "bump item updated_at on attach apply");
}

Status apply_item_detach(sqlite::Connection& connection, const support::Clock& /*clock*/, const SyncEvent& event) {
  QV_TRY(auto item, get_item_by_id(connection, event.entity_id));
  if (!item) return {};
  QV_TRY(auto asset_id, payload::required_text(event.payload, "assetId"));
  // An attachment this device attached again later (a start-over keeps what
  // the vault's snapshot lacks) stays, as its attach reaches every device
  // after this detach.
  QV_TRY(bool attached, later_local_asset_op(connection, event, op::kItemAttachAssets, asset_id));
  if (attached) return {};
  QV_CHECK(run_write(connection, "delete from item_assets where id = ?1 and item_id = ?2", "apply item detach asset",
                     asset_id, event.entity_id));
  return bump_updated_at(connection, event, "bump item updated_at on detach apply");
}

Status apply_space_archive(sqlite::Connection& connection, const support::Clock& /*clock*/, const SyncEvent& event) {
  const std::string archived_at = payload::defaulted_text(event.payload, "archivedAt", event.client_created_at);
  // The system Space is never archived, whatever a peer sends.
  return run_write(connection,
                   "update spaces set status = 'archived', archived_at = ?1, updated_at = ?1 "
                   "where id = ?2 and is_system = 0",
                   "apply space archive", archived_at, event.entity_id);
}

Status apply_space_restore(sqlite::Connection& connection, const support::Clock& /*clock*/, const SyncEvent& event) {
  return run_write(connection, "update spaces set status = 'active', archived_at = null, updated_at = ?1 where id = ?2",
                   "apply space restore", event.client_created_at, event.entity_id);
}

Status apply_space_type_restore(sqlite::Connection& connection, const support::Clock& /*clock*/,
                                const SyncEvent& event) {
  return run_write(connection,
                   "update space_types set status = 'active', archived_at = null, updated_at = ?1 where id = ?2",
                   "apply space type restore", event.client_created_at, event.entity_id);
}

struct Rule {
  std::string_view op_type;
  std::span<const std::string_view> winning_local_ops;  // empty: no local-change check
  Status (*apply)(sqlite::Connection&, const support::Clock&, const SyncEvent&);
  bool may_supersede_settlement = false;  // a field this device may have settled after a clash
  // What still applies when a local change wins the operation's field.
  Status (*apply_beside_local)(sqlite::Connection&, const support::Clock&, const SyncEvent&) = nullptr;
};

const std::array<Rule, 18> kRules{{
    {op::kItemCreate, {}, &apply_item_create},
    {op::kItemUpdateBody, kBodyOps, &apply_item_body},
    {op::kItemUpdateStar, kStarOps, &apply_item_star},
    {op::kItemUpdateSpace, kMoveOps, &apply_item_move},
    {op::kItemReorder, kReorderOps, &apply_item_reorder},
    {op::kItemDelete, kStatusOps, &apply_item_delete},
    {op::kItemRestore, kStatusOps, &apply_item_restore},
    {op::kItemAttachAssets, kAssetListOps, &apply_item_attach},
    {op::kItemDetachAsset, kAssetListOps, &apply_item_detach},
    {op::kSpaceCreate, {}, &sync_apply::apply_space_create},
    {op::kSpaceRename, winning::kSpaceRename, &sync_apply::apply_space_rename, true},
    {op::kSpaceArchive, winning::kSpaceStatus, &apply_space_archive},
    {op::kSpaceRestore, winning::kSpaceStatus, &apply_space_restore},
    {op::kSpaceUpdateType, winning::kSpaceTypeChange, &sync_apply::apply_space_update_type, true},
    {op::kSpaceTypeCreate, {}, &sync_apply::apply_space_type_create},
    {op::kSpaceTypeRename, winning::kSpaceTypeRename, &sync_apply::apply_space_type_rename, true},
    {op::kSpaceTypeArchive, winning::kSpaceTypeStatus, &sync_apply::apply_space_type_archive, false,
     &sync_apply::move_spaces_of_archived_type},
    {op::kSpaceTypeRestore, winning::kSpaceTypeStatus, &apply_space_type_restore},
}};

Result<std::int64_t> stored_pull_cursor(sqlite::Connection& connection) {
  constexpr std::string_view kKey = "last_pulled_server_seq";
  QV_TRY_CTX(auto value, store_facade::stored_sync_value(connection, kKey), "read sync cursor");
  if (!value) return std::int64_t{0};
  // The same reading of the text as every other reader of the state.
  return core::SyncState::from_pairs({{std::string(kKey), std::move(*value)}}).last_pulled_server_seq;
}

const Rule* rule_for(std::string_view type) {
  for (const auto& rule : kRules) {
    if (rule.op_type == type) return &rule;
  }
  return nullptr;
}

Status apply_one(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event) {
  const Rule* rule = rule_for(event.op_type);
  if (rule == nullptr)
    return sync_apply::refusal(Error(fmt::format("unknown sync op type: {}", support::text::printable(event.op_type))));
  QV_TRY(bool local_wins, sync_apply::has_newer_or_pending_local_op(connection, event, rule->winning_local_ops));
  if (local_wins && rule->may_supersede_settlement) {
    QV_TRY(local_wins, sync_apply::local_op_wins_over_settlements(connection, event, rule->winning_local_ops));
  }
  if (!local_wins) return rule->apply(connection, clock, event);
  if (rule->apply_beside_local != nullptr) return rule->apply_beside_local(connection, clock, event);
  return {};
}

// The technical text of a refusal is logged cut to this many characters.
constexpr std::size_t kLoggedDetailScalars = 2000;

// Applies one operation, or skips it with a history row when it is refused:
// by the caller, as a change of a system record, or by its apply, whose
// writes are then undone.
Status apply_or_refuse(sqlite::Connection& connection, const support::Clock& clock, const SyncEvent& event,
                       const SyncRefusals& refused) {
  std::optional<SyncRefusal> refusal;
  if (const auto it = refused.find(event.client_op_id); it != refused.end()) refusal = it->second;
  if (!refusal) {
    QV_TRY(auto system, sync_apply::system_record_refusal(connection, event));
    if (system) refusal = SyncRefusal{*system, *system};
  }
  if (!refusal) {
    QV_TRY_CTX(auto step, sqlite::Savepoint::begin(connection), "begin sync operation");
    auto applied = apply_one(connection, clock, event);
    if (applied.ok() || applied.error().kind() != support::ErrorKind::refused) return applied;
    QV_CHECK(step.undo(), "undo refused sync operation");
    refusal = SyncRefusal{"it is malformed", applied.error().full()};
  }
  support::log::warn(support::log::target::kSync,
                     "Cloud Sync skipped pulled operation op={} type={} entity={}/{} server_seq={} reason={}",
                     support::text::printable(event.client_op_id), support::text::printable(event.op_type),
                     support::text::printable(event.entity_type), support::text::printable(event.entity_id),
                     event.server_seq.value_or(0), support::text::printable(refusal->detail, kLoggedDetailScalars));
  QV_CHECK(sync_apply::record_refused_operation(connection, clock, event, refusal->detail));
  return store_facade::note_sync_notice(connection, store_facade::kSyncRefusalNoticeKey,
                                        store_facade::kSyncRefusalNoticeMoreKey, refusal->reason);
}

// A snapshot is no operation: its history rows name this as what replaced
// the value.
constexpr std::string_view kSnapshotReplacer = "snapshot";

// One history row for each tracked field whose value the snapshot changed,
// as a remote operation writes for the field it overwrites.
Status record_snapshot_history(
    sqlite::Connection& connection, const support::Clock& clock, std::string_view entity_type, std::string_view id,
    std::initializer_list<std::tuple<std::string_view, std::optional<std::string>, std::optional<std::string>>>
        fields) {
  SyncEvent replacer;
  replacer.client_op_id = std::string(kSnapshotReplacer);
  replacer.entity_type = std::string(entity_type);
  replacer.entity_id = std::string(id);
  for (const auto& [field, before, after] : fields) {
    if (before != after) QV_CHECK(sync_apply::record_sync_history(connection, clock, replacer, field, before));
  }
  return {};
}

}  // namespace

Result<std::int64_t> QuenvaleStore::apply_sync_events(const std::vector<SyncEvent>& events, const SyncRefusals& refused,
                                                      std::optional<std::int64_t> carried) {
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "apply sync events transaction"));
  // Read inside the transaction, so no other writer can move the cursor
  // between this read and the write at the end.
  QV_TRY(const std::int64_t stored, stored_pull_cursor(connection_));
  std::int64_t cursor = std::max(stored, carried.value_or(stored));
  bool changed = false;
  // In the service's order: a page that arrives shuffled is applied as if it
  // had not been, so an older value never lands over a newer one.
  std::vector<const SyncEvent*> ordered;
  ordered.reserve(events.size());
  for (const auto& event : events) ordered.push_back(&event);
  std::stable_sort(ordered.begin(), ordered.end(), [](const SyncEvent* a, const SyncEvent* b) {
    constexpr auto kNone = std::numeric_limits<std::int64_t>::max();
    return a->server_seq.value_or(kNone) < b->server_seq.value_or(kNone);
  });
  for (const SyncEvent* next : ordered) {
    const SyncEvent& event = *next;
    if (event.payload_version > kMaxPayloadVersion) {
      return Error(fmt::format("client upgrade required for sync payload version {}", event.payload_version),
                   support::ErrorKind::upgrade_required);
    }
    // Everything at or below the cursor was applied by an earlier page; a
    // service that delivers it again must not roll newer values back.
    const bool already_applied = event.server_seq && *event.server_seq <= cursor;
    // An operation at or below the cursor is skipped before the echo lookup.
    if (!already_applied) {
      QV_TRY(bool echo, is_echo(connection_, *clock_, event));
      if (!echo) {
        QV_CHECK(apply_or_refuse(connection_, *clock_, event, refused));
        changed = true;
      }
    }
    if (event.server_seq && *event.server_seq > cursor) cursor = *event.server_seq;
  }
  // After the whole page, so an archive and a restore of one type in it
  // settle nothing.
  QV_CHECK(sync_apply::settle_spaces_under_archived_types(connection_, *clock_));
  // A commit that writes a page waits for the disk; one that changes nothing
  // does not, so a page of echoes leaves the cursor to a caller that carries it.
  if (!carried || ((changed || events.empty()) && cursor != stored)) {
    QV_CHECK(store_facade::set_sync_state_value(connection_, "last_pulled_server_seq", std::to_string(cursor)));
  }
  QV_CHECK(sqlite::commit_write(tx, "apply sync events transaction"));
  return cursor;
}

Result<std::optional<std::string>> QuenvaleStore::take_sync_refusal_notice() {
  auto guard = lock();
  std::optional<std::string> notice;
  QV_CHECK(sqlite::in_transaction(connection_, "take sync refusal notice", [&]() -> Status {
    QV_TRY(notice, store_facade::take_sync_notice(connection_, store_facade::kSyncRefusalNoticeKey,
                                                  store_facade::kSyncRefusalNoticeMoreKey, "change", "skipped too"));
    return {};
  }));
  return notice;
}

namespace {

// How a note is named in a sentence: its first line, cut short.
std::string note_words(sqlite::Connection& connection, std::string_view item_id) {
  auto item = get_item_by_id(connection, item_id);
  if (!item.ok() || !*item) return "a note";
  const std::string& body = (*item)->body;
  const std::string first = support::text::trim(std::string_view(body).substr(0, body.find('\n')));
  if (first.empty()) return "a note";
  constexpr std::size_t kScalars = 40;
  const std::string cut = support::text::truncate_scalars(first, kScalars);
  return fmt::format("note '{}{}'", cut, cut.size() < first.size() ? "…" : "");
}

}  // namespace

Status QuenvaleStore::note_sync_left_out_attachments(const std::vector<SyncLeftOutAttachment>& left_out, bool history) {
  if (left_out.empty()) return {};
  auto guard = lock();
  return sqlite::in_transaction(connection_, "note sync attachments left out", [&]() -> Status {
    std::vector<const SyncLeftOutAttachment*> told;
    for (const auto& lost : left_out) {
      support::log::warn(support::log::target::kSync, "Cloud Sync left attachment {} of item {} out: {}",
                         support::text::printable(lost.asset.id), support::text::printable(lost.asset.item_id),
                         support::text::printable(lost.why.detail, kLoggedDetailScalars));
      if (!history) {
        told.push_back(&lost);
        continue;
      }
      // The snapshot and the vault's log may both name one attachment: it
      // is told and kept in the history once.
      const std::string prefix = fmt::format("attachment {} left out: ", lost.asset.id);
      QV_TRY_CTX(auto seen,
                 connection_.prepare("select 1 from sync_history where entity_id = ?1 and field_name = ?2 and "
                                     "substr(old_value, 1, length(?3)) = ?3 limit 1"),
                 "find sync attachment left out");
      QV_CHECK(seen.bind_all(lost.asset.item_id, sync_apply::kRefusedField, prefix), "find sync attachment left out");
      QV_TRY_CTX(const bool again, seen.step(), "find sync attachment left out");
      if (again) continue;
      told.push_back(&lost);
      SyncEvent row;
      row.client_op_id = "attachment";
      row.entity_type = std::string(store_facade::entity_type::kItem);
      row.entity_id = lost.asset.item_id;
      QV_CHECK(sync_apply::record_refused_operation(connection_, *clock_, row, prefix + lost.why.detail));
    }
    if (told.empty()) return {};
    const auto& first = *told.front();
    const std::string sentence =
        fmt::format("{} lost its attachment '{}': {}", note_words(connection_, first.asset.item_id),
                    support::text::printable(first.asset.filename), first.why.reason);
    return store_facade::note_sync_notice(connection_, store_facade::kSyncAttachmentNoticeKey,
                                          store_facade::kSyncAttachmentNoticeMoreKey, sentence, told.size());
  });
}

Result<std::optional<std::string>> QuenvaleStore::take_sync_attachment_notice() {
  auto guard = lock();
  std::optional<std::string> notice;
  QV_CHECK(sqlite::in_transaction(connection_, "take sync attachment notice", [&]() -> Status {
    QV_TRY(notice,
           store_facade::take_sync_notice(connection_, store_facade::kSyncAttachmentNoticeKey,
                                          store_facade::kSyncAttachmentNoticeMoreKey, "attachment", "left out too"));
    if (notice) notice->front() = static_cast<char>(std::toupper(static_cast<unsigned char>(notice->front())));
    return {};
  }));
  return notice;
}

Status QuenvaleStore::record_skipped_sync_records(const std::vector<SyncSkippedRecord>& skipped) {
  if (skipped.empty()) return {};
  auto guard = lock();
  return sqlite::in_transaction(connection_, "record skipped sync records", [&]() -> Status {
    for (const auto& record : skipped) {
      support::log::warn(support::log::target::kSync, "Cloud Sync skipped snapshot record entity={}/{} reason={}",
                         support::text::printable(record.entity_type), support::text::printable(record.entity_id),
                         support::text::printable(record.detail, kLoggedDetailScalars));
      SyncEvent row;
      row.client_op_id = std::string(kSnapshotReplacer);
      row.entity_type = record.entity_type;
      row.entity_id = record.entity_id;
      QV_CHECK(sync_apply::record_refused_operation(connection_, *clock_, row, record.detail));
    }
    return store_facade::note_sync_notice(connection_, store_facade::kSyncRefusalNoticeKey,
                                          store_facade::kSyncRefusalNoticeMoreKey, "it is malformed", skipped.size());
  });
}

Status QuenvaleStore::apply_sync_snapshot(const SyncSnapshot& snapshot) {
  if (snapshot.payload_version > kMaxPayloadVersion) {
    return Error(fmt::format("client upgrade required for sync payload version {}", snapshot.payload_version),
                 support::ErrorKind::upgrade_required);
  }
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "apply sync snapshot transaction"));
  QV_TRY(const bool again, sending_data_again(connection_));
  // Names follow the same rule as pulled operations, against the rows this
  // device already has: each record keeps its stored name (a new one holds
  // none) until all are in and the rule settles them at once.
  for (const auto& type : snapshot.space_types) {
    QV_TRY(auto local, store_facade::find_space_type(connection_, type.id));
    SpaceType stored = type;
    stored.name = local ? local->name : sync_apply::unclaimed_name(type.id);
    QV_CHECK(store_facade::upsert_space_type(connection_, stored), "apply snapshot space type");
    if (!local || !local->is_system) {
      QV_CHECK(sync_apply::choose_name(connection_, store_facade::entity_type::kSpaceType, type.id, type.name),
               "apply snapshot space type");
    }
  }
  const std::string space_sql = records::insert_sql<Space>(
      "insert", {"normalized_name"},
      "on conflict(id) do update set space_type_id = excluded.space_type_id, status = excluded.status, "
      "updated_at = excluded.updated_at, archived_at = excluded.archived_at");
  for (const auto& space : snapshot.spaces) {
    QV_TRY(auto space_type_id, store_facade::space_type_id_or_other(connection_, space.space_type_id));
    QV_TRY(auto local, store_facade::find_space(connection_, space.id));
    const auto after_write = [&]() -> Status {
      // Archives this device has not sent yet come after the snapshot in the
      // service's order, so they move a Space the snapshot put in their type.
      if (!local || local->space_type_id != space_type_id) {
        QV_CHECK(sync_apply::follow_pending_local_archive(connection_, *clock_, space.id));
      }
      if (!local) return {};
      QV_TRY(auto now, store_facade::find_space(connection_, space.id));
      if (!now) return {};
      return record_snapshot_history(
          connection_, *clock_, store_facade::entity_type::kSpace, space.id,
          {{"name", local->name, now->name}, {"spaceTypeId", local->space_type_id, now->space_type_id}});
    };
    if (local && local->is_system) {
      // The system Space keeps its name, its flag, its active status and its
      // Space Type.
      QV_CHECK(run_write(connection_, "update spaces set updated_at = ?1 where id = ?2", "apply snapshot space",
                         space.updated_at, space.id));
      continue;
    }
    const std::string name = local ? local->name : sync_apply::unclaimed_name(space.id);
    const std::string normalized = local ? normalized_space_name(local->name) : name;
    Space row = space;
    row.name = name;
    row.space_type_id = space_type_id;
    QV_CHECK(
        sqlite::run_write_values(connection_, space_sql, "apply snapshot space", records::row_values(row, normalized)));
    QV_CHECK(sync_apply::choose_name(connection_, store_facade::entity_type::kSpace, space.id, space.name),
             "apply snapshot space");
    QV_CHECK(after_write());
  }
  SyncEvent settling;
  settling.client_op_id = fmt::format("snapshot {}", snapshot.created_at);
  QV_CHECK(sync_apply::settle_names(connection_, *clock_, settling), "apply snapshot names");
  const std::string item_sql = item_insert_sql(
      "on conflict(id) do update set body = excluded.body, body_format = excluded.body_format, "
      "status = excluded.status, kind = excluded.kind, queue_id = excluded.queue_id, "
      "space_id = excluded.space_id, sort_key = excluded.sort_key, source = excluded.source, "
      "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
      "purge_after = excluded.purge_after, starred_at = excluded.starred_at");
  for (const auto& item : snapshot.items) {
    QV_TRY(auto local, get_item_by_id(connection_, item.id));
    QV_CHECK(sqlite::run_write_values(connection_, item_sql, "apply snapshot item", records::row_values(item)));
    QV_CHECK(
        run_write(connection_, "delete from item_assets where item_id = ?1", "clear snapshot item assets", item.id));
    QV_CHECK(assets::upsert_item_asset(connection_, item.assets), "apply snapshot item assets");
    if (local && again) QV_CHECK(keep_attachments_the_vault_lacks(connection_, *clock_, *local, item));
    if (!local) continue;
    QV_TRY(auto now, get_item_by_id(connection_, item.id));
    if (!now) continue;
    QV_CHECK(record_snapshot_history(connection_, *clock_, store_facade::entity_type::kItem, item.id,
                                     {{"body", local->body, now->body},
                                      {"starredAt", local->starred_at, now->starred_at},
                                      {"status", status_text(*local), status_text(*now)},
                                      {"sortKey", local->sort_key, now->sort_key},
                                      {"spaceId", local->space_id, now->space_id}}));
  }
  QV_CHECK(sync_apply::settle_spaces_under_archived_types(connection_, *clock_));
  QV_CHECK(sqlite::commit_write(tx, "apply sync snapshot transaction"));
  return {};
}

}  // namespace quenvale::core
