#include "sync/services/sync_runner/bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/log.hpp"
#include "sync/services/sync_runner/transfer.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;

namespace {

// Drops the records of `list` whose "entity_type/id" is in `pending`.
template <class T>
std::size_t drop_pending(std::vector<T>& list, std::string_view entity_type, const std::set<std::string>& pending) {
  const auto before = list.size();
  std::erase_if(list, [&](const T& record) { return pending.contains(fmt::format("{}/{}", entity_type, record.id)); });
  return before - list.size();
}

}  // namespace

Result<SnapshotStep> bootstrap_snapshot(core::QuenvaleStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, bool new_device) {
  namespace entity = core::store_facade::entity_type;
  constexpr auto kTarget = log::target::kSync;
  if (!new_device) {
    log::debug(kTarget, "Cloud Sync skipping bootstrap snapshot for existing device");
    return SnapshotStep::skipped;
  }
  if (!bootstrap.latest_snapshot) {
    // The first device of the vault: its whole store becomes the vault's snapshot.
    QV_TRY(auto snapshot, store.build_sync_snapshot());
    log::debug(kTarget, "Cloud Sync uploading snapshot payload_version={} space_types={} spaces={} items={}",
               snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
    for (const auto& item : snapshot.items) {
      QV_CHECK(upload_event_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.assets));
    }
    QV_CHECK(client.put_snapshot(bootstrap.vault_id, bootstrap.device_id, snapshot));
    return SnapshotStep::uploaded;
  }
  SyncSnapshot snapshot = *bootstrap.latest_snapshot;
  log::debug(kTarget, "Cloud Sync applying snapshot payload_version={} space_types={} spaces={} items={}",
             snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
  QV_TRY(const auto pending, store.pending_sync_entities());
  const std::size_t kept = drop_pending(snapshot.space_types, entity::kSpaceType, pending) +
                           drop_pending(snapshot.spaces, entity::kSpace, pending) +
                           drop_pending(snapshot.items, entity::kItem, pending);
  if (kept > 0) log::debug(kTarget, "Cloud Sync snapshot records kept local for pending changes count={}", kept);
  // Every file is in place before any record of the snapshot is written.
  for (const auto& item : snapshot.items) {
    QV_CHECK(download_missing_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.id, item.assets));
  }
  QV_CHECK(store.apply_sync_snapshot(snapshot));
  return SnapshotStep::applied;
}

}  // namespace quenvale::sync::services::sync_runner
