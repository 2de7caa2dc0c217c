#include "sync/services/sync_runner/bootstrap.hpp"

#include "support/log.hpp"
#include "sync/services/sync_runner/transfer.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;

Status bootstrap_snapshot(core::QuenvaleStore& store, SyncBackendClient& client, const SyncBootstrapResponse& bootstrap,
                          bool new_device) {
  constexpr auto kTarget = log::target::kSync;
  if (!new_device) {
    log::debug(kTarget, "Cloud Sync skipping bootstrap snapshot for existing device");
    return {};
  }
  if (!bootstrap.latest_snapshot) {
    // The first device of the vault: its whole store becomes the vault's snapshot.
    QV_TRY(auto snapshot, store.build_sync_snapshot());
    log::debug(kTarget, "Cloud Sync uploading snapshot payload_version={} space_types={} spaces={} items={}",
               snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
    for (const auto& item : snapshot.items) {
      QV_CHECK(upload_event_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.assets));
    }
    return client.put_snapshot(bootstrap.vault_id, bootstrap.device_id, snapshot);
  }
  const auto& snapshot = *bootstrap.latest_snapshot;
  log::debug(kTarget, "Cloud Sync applying snapshot payload_version={} space_types={} spaces={} items={}",
             snapshot.payload_version, snapshot.space_types.size(), snapshot.spaces.size(), snapshot.items.size());
  // Every file is in place before any record of the snapshot is written.
  for (const auto& item : snapshot.items) {
    QV_CHECK(download_missing_assets(store, client, bootstrap.vault_id, bootstrap.device_id, item.id, item.assets));
  }
  return store.apply_sync_snapshot(snapshot);
}

}  // namespace quenvale::sync::services::sync_runner
