/*
 * Settles a new device's store against the snapshot of its vault. If the vault has none, the local
 * store is built into one, its files are uploaded and the snapshot follows. Otherwise a copy of
 * the vault's snapshot is reworked in memory: local values with pending operations are laid over
 * it, items without a known Space are moved, and attachments are checked and fetched. Only then is
 * it applied to the store. A failure in any step returns early, and the caller clears its pending
 * flag only after success, so the whole step must bear being run again.
 */
#include "sync/services/sync_runner/bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "core/local_store.hpp"
#include "core/store_facade/journal_ops.hpp"
#include "support/log.hpp"
#include "sync/services/sync_runner/transfer.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;

namespace {

namespace op = core::store_facade::op_type;

using Ids = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// This device's pending operations, by record ("entity_type/id"), and the
// attachments they attach or detach, by item.
struct PendingChanges {
  // Holds which kinds of operation are pending, not how many or in what order; ten edits of one
  // body leave one entry.
  Ids op_types;
  // Keyed by the bare item id, unlike op_types, because merged_assets looks up with local.id.
  Ids attached;
  Ids detached;

  // True if at least one of the types is pending for the record; a record without pending
  // operations gives false.
  bool any(const std::string& key, std::initializer_list<std::string_view> types) const {
    const auto it = op_types.find(key);
    if (it == op_types.end()) return false;
    return std::any_of(types.begin(), types.end(), [&](std::string_view t) { return it->second.contains(t); });
  }
};

Result<PendingChanges> read_pending_changes(core::SyncStore& store) {
  QV_TRY(const auto events, store.list_pending_sync_events());
  PendingChanges out;
  for (const auto& event : events) {
    // Done for every event, whatever its type, since merge_pending treats a record as pending by
    // its mere presence here.
    out.op_types[fmt::format("{}/{}", event.entity_type, event.entity_id)].insert(event.op_type);
    // One attach event can name several assets, a detach event names one.
    if (event.op_type == op::kItemAttachAssets) {
      QV_TRY(const auto assets, collect_event_asset_ids(event));
      for (const auto& asset : assets) out.attached[event.entity_id].insert(asset.id);
    } else if (event.op_type == op::kItemDetachAsset && event.payload.is_object()) {
      const auto it = event.payload.find("assetId");
      if (it != event.payload.end() && it->is_string()) out.detached[event.entity_id].insert(it->get<std::string>());
    }
  }
  return out;
}

// Returns a pointer into the list, valid only until the list changes, or null when the id is not
// there.
template <class T>
const T* find_by_id(const std::vector<T>& list, std::string_view id) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The snapshot's attachments of an item, less those detached here, plus those
// attached here, both still to be pushed.
std::vector<ItemAsset> merged_assets(const core::ConsumableItem& remote, const core::ConsumableItem& local,
                                     const PendingChanges& pending) {
  const auto ids = [](const Ids& m, const std::string& item) {
    const auto it = m.find(item);
    return it == m.end() ? std::set<std::string, std::less<>>() : it->second;
  };
  const auto detached = ids(pending.detached, local.id);
  const auto attached = ids(pending.attached, local.id);
  std::vector<ItemAsset> out;
  for (const auto& asset : remote.assets) {
    // Attached ids are skipped here even if the snapshot has them, so the local version is taken
    // below and none appears twice. Snapshot [a, b], local [b, c], with a detached and c attached
    // here, gives [b, c].
    if (!detached.contains(asset.id) && !attached.contains(asset.id)) out.push_back(asset);
  }
  for (const auto& asset : local.assets) {
    // Going by the local list settles an asset that was both attached and detached here: it is
    // kept only if the item still holds it.
    if (attached.contains(asset.id)) out.push_back(asset);
  }
  return out;
}

// Each field of a snapshot record that a pending operation here changed keeps
// its local value; the rest take the snapshot's.
void keep_pending_fields(core::ConsumableItem& remote, const core::ConsumableItem& local,
                         const PendingChanges& pending) {
  namespace entity = core::store_facade::entity_type;
  // Must have the same form as the keys built in read_pending_changes, or no pending change would
  // be found.
  const std::string key = fmt::format("{}/{}", entity::kItem, local.id);
  // Fields are decided one by one. With only a star change pending, starred_at stays local while a
  // body edited on another device comes in from the snapshot.
  if (pending.any(key, {op::kItemUpdateBody})) remote.body = local.body;
  if (pending.any(key, {op::kItemUpdateStar})) remote.starred_at = local.starred_at;
  if (pending.any(key, {op::kItemUpdateSpace})) remote.space_id = local.space_id;
  if (pending.any(key, {op::kItemReorder})) remote.sort_key = local.sort_key;
  // Status and its two dates move together, so a deleted item cannot end up with the dates of a
  // live one.
  if (pending.any(key, {op::kItemDelete, op::kItemRestore})) {
    remote.status = local.status;
    remote.deleted_at = local.deleted_at;
    remote.purge_after = local.purge_after;
  }
  // The lists are merged and not replaced, which keeps attachments added by other devices.
  if (pending.any(key, {op::kItemAttachAssets, op::kItemDetachAsset})) {
    remote.assets = merged_assets(remote, local, pending);
  }
  remote.updated_at = std::max(remote.updated_at, local.updated_at);
}

void keep_pending_fields(core::Space& remote, const core::Space& local, const PendingChanges& pending) {
  namespace entity = core::store_facade::entity_type;
  const std::string key = fmt::format("{}/{}", entity::kSpace, local.id);
  if (pending.any(key, {op::kSpaceRename})) remote.name = local.name;
  if (pending.any(key, {op::kSpaceUpdateType})) remote.space_type_id = local.space_type_id;
  // Archiving and restoring both write status and archived_at, so either one keeps the pair local.
  if (pending.any(key, {op::kSpaceArchive, op::kSpaceRestore})) {
    remote.status = local.status;
    remote.archived_at = local.archived_at;
  }
  remote.updated_at = std::max(remote.updated_at, local.updated_at);
}

// Works as for Spaces: the name and the archive state are kept independently of each other.
void keep_pending_fields(core::SpaceType& remote, const core::SpaceType& local, const PendingChanges& pending) {
  namespace entity = core::store_facade::entity_type;
  const std::string key = fmt::format("{}/{}", entity::kSpaceType, local.id);
  if (pending.any(key, {op::kSpaceTypeRename})) remote.name = local.name;
  if (pending.any(key, {op::kSpaceTypeArchive, op::kSpaceTypeRestore})) {
    remote.status = local.status;
    remote.archived_at = local.archived_at;
  }
  remote.updated_at = std::max(remote.updated_at, local.updated_at);
}

// Merges the local version into each record of `list` that this device has
// a pending change of (one it no longer holds stays out); returns how many.
// A pending create sets every field once it reaches the vault, on every
// device alike, so such a record keeps its whole local version.
template <class T>
std::size_t merge_pending(std::vector<T>& list, const std::vector<T>& local, std::string_view entity_type,
                          std::string_view create_op, const PendingChanges& pending) {
  const auto key_of = [&](const T& record) { return fmt::format("{}/{}", entity_type, record.id); };
  const auto is_pending = [&](const T& record) { return pending.op_types.contains(key_of(record)); };
  std::size_t merged = 0;
  for (auto& record : list) {
    if (!is_pending(record)) continue;
    // Counted before the lookup, so records dropped at the end are included. For a snapshot [a, b,
    // c] with a and b pending and only a held locally, a is merged, b is removed, c is untouched
    // and the result is 2.
    ++merged;
    const T* mine = find_by_id(local, record.id);
    // Only skipped here, as erasing would invalidate the running loop; the erase_if below removes
    // it.
    if (mine == nullptr) continue;
    if (pending.any(key_of(record), {create_op})) {
      // Taken before the assignment overwrites the snapshot's value. The times are compared as
      // text, which finds the later one when both share a format.
      const std::string updated_at = std::max(record.updated_at, mine->updated_at);
      record = *mine;
      record.updated_at = updated_at;
    } else {
      keep_pending_fields(record, *mine, pending);
    }
  }
  std::erase_if(list, [&](const T& record) { return is_pending(record) && find_by_id(local, record.id) == nullptr; });
  return merged;
}

}  // namespace

Result<SnapshotStep> bootstrap_snapshot(core::LocalStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, bool new_device) {
  namespace entity = core::store_facade::entity_type;
  constexpr auto kTarget = log::target::kSync;
  // Such a device follows the vault through pulled events, so the snapshot is neither read nor
  // applied.
  if (!new_device) {
    log::debug(kTarget, "Cloud Sync skipping bootstrap snapshot for existing device");
    return SnapshotStep::skipped;
  }
  if (!bootstrap.latest_snapshot) {
    // The first device of the vault: its whole store becomes the vault's snapshot.
    QV_TRY(auto snapshot, store.build_sync_snapshot());
    log::debug(kTarget, "Cloud Sync uploading snapshot payload_version={} space_types={} spaces={} items={}",
               snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
    std::vector<core::SyncLeftOutAttachment> lost;
    for (auto& item : snapshot.items) {
      // The list collects losses over all items, and this marks where the current item's begin. If
      // it held 2 entries and this item adds one, only the entry at index 2 is compared below.
      const std::size_t before = lost.size();
      QV_CHECK(upload_event_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.assets, lost));
      if (lost.size() == before) continue;
      // The snapshot must not name a file that was not uploaded.
      std::erase_if(item.assets, [&](const ItemAsset& asset) {
        return std::any_of(lost.begin() + static_cast<std::ptrdiff_t>(before), lost.end(),
                           [&](const core::SyncLeftOutAttachment& l) { return l.asset.id == asset.id; });
      });
    }
    // Sent after all uploads, so another device that reads the snapshot finds its files already
    // there.
    QV_CHECK(client.put_snapshot(bootstrap.vault_id, bootstrap.device_id, snapshot));
    // Waits until the service has accepted the snapshot; if sending it fails, this call is not
    // reached.
    if (!lost.empty()) QV_CHECK(detach_lost_files(store, lost));
    return SnapshotStep::uploaded;
  }
  // A copy, because the response is const and the records are rewritten below.
  SyncSnapshot snapshot = *bootstrap.latest_snapshot;
  log::debug(kTarget, "Cloud Sync applying snapshot payload_version={} space_types={} spaces={} items={}",
             snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
  QV_TRY(const auto pending, read_pending_changes(store));
  if (!pending.op_types.empty()) {
    QV_TRY(const auto local, store.build_sync_snapshot());
    // Each call changes only its own list, so the order in which the sum evaluates them does not
    // matter.
    const std::size_t merged =
        merge_pending(snapshot.space_types, local.space_types, entity::kSpaceType, op::kSpaceTypeCreate, pending) +
        merge_pending(snapshot.spaces, local.spaces, entity::kSpace, op::kSpaceCreate, pending) +
        merge_pending(snapshot.items, local.items, entity::kItem, op::kItemCreate, pending);
    if (merged > 0) {
      log::debug(kTarget, "Cloud Sync snapshot records merged with pending local changes count={}", merged);
    }
  }
  // A Space left out as unreadable takes none of its items with it.
  if (!bootstrap.skipped_snapshot_records.empty()) {
    std::set<std::string, std::less<>> spaces;
    for (const auto& space : snapshot.spaces) spaces.insert(space.id);
    // Spaces already in the store count too: an item keeps its Space if either side knows it, and
    // moves to the general Space only if neither does.
    QV_TRY(const auto local_spaces, store.list_spaces(true));
    for (const auto& space : local_spaces) spaces.insert(space.id);
    for (auto& item : snapshot.items) {
      if (!spaces.contains(item.space_id)) item.space_id = std::string(core::kGeneralSpaceId);
    }
  }
  // Every file is in place before any record of the snapshot is written.
  // What of it breaks a rule, or the service lacks, is left out: the note
  // comes without that attachment.
  std::vector<core::SyncLeftOutAttachment> left_out;
  for (auto& item : snapshot.items) {
    // Both calls below add to left_out, and only the entries from this position on belong to this
    // item.
    const std::size_t before = left_out.size();
    QV_CHECK(check_snapshot_assets(store, item, left_out));
    QV_CHECK(fetch_missing_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.assets, left_out));
    if (left_out.size() == before) continue;
    std::erase_if(item.assets, [&](const ItemAsset& asset) {
      return std::any_of(left_out.begin() + static_cast<std::ptrdiff_t>(before), left_out.end(),
                         [&](const core::SyncLeftOutAttachment& l) { return l.asset.id == asset.id; });
    });
  }
  QV_CHECK(store.apply_sync_snapshot(snapshot));
  // Noted after the records are written, so a failed apply leaves no notes about a snapshot the
  // store never took. Both calls are made even when there is nothing to note.
  QV_CHECK(store.record_skipped_sync_records(bootstrap.skipped_snapshot_records));
  QV_CHECK(store.note_sync_left_out_attachments(left_out, true));
  // Unlike uploaded, this tells the caller that a waiting republish still has to compare this
  // device's records with the vault's.
  return SnapshotStep::applied;
}

}  // namespace quenvale::sync::services::sync_runner
