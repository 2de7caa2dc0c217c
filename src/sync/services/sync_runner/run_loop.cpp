#include "sync/services/sync_runner/run_loop.hpp"

#include "support/log.hpp"
#include "sync/services/sync_runner/bootstrap.hpp"
#include "sync/services/sync_runner/transfer.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;
using support::Error;

Result<SyncStatus> run_sync_once(core::QuenvaleStore& store, SyncBackendClient& client) {
  constexpr auto kTarget = log::target::kSync;
  QV_TRY(auto state, store.sync_state());
  log::debug(kTarget,
             "Cloud Sync run loaded state enabled={} signed_in={} paused={} region={} last_pulled_server_seq={}",
             state.enabled, state.signed_in, state.paused, state.region, state.last_pulled_server_seq);
  if (!state.signed_in) {
    log::debug(kTarget, "Cloud Sync run rejected signed_in=false");
    return Error("sign in before running Cloud Sync");
  }
  if (state.paused) {
    log::debug(kTarget, "Cloud Sync run skipped paused=true");
    return store.sync_status();
  }
  if (!state.user_id) return Error("sync user missing");

  // A device stays new until its snapshot step has once succeeded, so a
  // snapshot that failed to upload or apply is tried again on the next run.
  QV_TRY(bool snapshot_pending, store.bootstrap_snapshot_pending());
  const bool new_device = !state.device_id.has_value() || snapshot_pending;

  log::debug(kTarget, "Cloud Sync bootstrap request device_registered={} last_pulled_server_seq={}",
             state.device_id.has_value(), state.last_pulled_server_seq);
  QV_TRY(auto bootstrap, client.bootstrap(SyncBootstrapRequest{*state.user_id, state.device_id}));
  log::debug(kTarget, "Cloud Sync bootstrap response latest_snapshot={} latest_server_seq={}",
             bootstrap.latest_snapshot.has_value(), bootstrap.latest_server_seq);

  if (new_device && !snapshot_pending) QV_CHECK(store.set_bootstrap_snapshot_pending(true));
  QV_TRY(auto enabled, store.enable_sync(bootstrap.vault_id, bootstrap.device_id));
  (void)enabled;
  log::debug(kTarget, "Cloud Sync local session enabled");

  QV_CHECK(bootstrap_snapshot(store, client, bootstrap, new_device));
  if (new_device) QV_CHECK(store.set_bootstrap_snapshot_pending(false));

  QV_TRY(std::int64_t target, push_pending_events(store, client, bootstrap));
  QV_TRY(std::int64_t cursor, pull_remote_events(store, client, bootstrap, target));
  QV_CHECK(client.ack(bootstrap.vault_id, bootstrap.device_id, cursor));

  QV_TRY(auto status, store.record_sync_success(cursor));
  log::debug(kTarget, "Cloud Sync run completed state={} pending_count={} last_pulled_server_seq={}", status.state,
             status.pending_count, status.last_pulled_server_seq);
  return status;
}

}  // namespace quenvale::sync::services::sync_runner
