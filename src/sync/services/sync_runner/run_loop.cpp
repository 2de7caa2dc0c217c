#include "sync/services/sync_runner/run_loop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <set>
#include <vector>

#include "core/local_store.hpp"
#include "core/store_facade/journal_ops.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sync/services/sync_runner/bootstrap.hpp"
#include "sync/services/sync_runner/transfer.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;
using support::Error;

namespace {

constexpr auto kTarget = log::target::kSync;

struct VaultChange {
  std::string reason;  // as the status says it
  std::string detail;  // for the log
};

// Why the vault the service answers is not the one this device was in: then
// the device's cursor and acknowledged history mean nothing there.
std::optional<VaultChange> vault_change(const SyncState& state, const SyncBootstrapResponse& bootstrap) {
  if (!state.device_id || !state.vault_id) return std::nullopt;
  if (*state.vault_id != bootstrap.vault_id) {
    return VaultChange{"the sync service started a new vault",
                       fmt::format("the sync service answered with vault {} instead of {}",
                                   support::text::printable(bootstrap.vault_id), *state.vault_id)};
  }
  // A vault that does not know this device has none of what it sent, even
  // under the same id and with sequences past this device's cursor.
  if (bootstrap.device_id != *state.device_id) {
    return VaultChange{"the sync service lost its data",
                       fmt::format("the sync service does not know device {} in vault {} and registered it as {}",
                                   *state.device_id, *state.vault_id, support::text::printable(bootstrap.device_id))};
  }
  if (bootstrap.latest_server_seq < state.last_pulled_server_seq) {
    return VaultChange{"the sync service lost its data",
                       fmt::format("the sync service lost this vault's history (its latest server seq {} is below {})",
                                   bootstrap.latest_server_seq, state.last_pulled_server_seq)};
  }
  return std::nullopt;
}

// What a run tells once beside its state: why this device sent everything
// again, a change from another device it skipped, and an attachment a note
// lost, as sentences; a rename the name rule made last, as it is told alone.
std::string told_once(const std::string& message, const std::vector<std::string>& sentences,
                      const std::optional<std::string>& renamed) {
  if (sentences.empty()) return renamed ? *renamed : message;
  std::string out = fmt::format("{}.", fmt::join(sentences, ". "));
  if (renamed) out += fmt::format(" {}", *renamed);
  return out;
}

// Pulls the vault from its start, noting every record a pulled create names,
// then journals what the vault lacks of this device's data.
Result<std::int64_t> catch_up_and_republish(core::SyncStore& store, SyncBackendClient& client,
                                            const SyncBootstrapResponse& bootstrap) {
  namespace op = core::store_facade::op_type;
  std::set<std::string> created;
  QV_TRY(std::int64_t cursor,
         pull_remote_events(store, client, bootstrap, bootstrap.latest_server_seq, [&](const SyncEvent& event) {
           if (event.op_type == op::kItemCreate || event.op_type == op::kSpaceCreate ||
               event.op_type == op::kSpaceTypeCreate) {
             created.insert(fmt::format("{}/{}", event.entity_type, event.entity_id));
           }
         }));
  QV_CHECK(republish_unknown_records(store, bootstrap, created));
  return cursor;
}

}  // namespace

Result<SyncStatus> run_sync_once(core::LocalStore& store, SyncBackendClient& client) {
  return run_sync_once_with(store, client, SyncRunOptions{});
}

Result<SyncStatus> run_sync_once_with(core::LocalStore& store, SyncBackendClient& client,
                                      const SyncRunOptions& options) {
  QV_TRY(auto state, store.sync_state());
  log::debug(kTarget,
             "Cloud Sync run loaded state enabled={} signed_in={} paused={} region={} last_pulled_server_seq={}",
             state.enabled, state.signed_in, state.paused, state.region, state.last_pulled_server_seq);
  if (!state.signed_in) {
    log::debug(kTarget, "Cloud Sync run rejected signed_in=false");
    return Error("sign in before running Cloud Sync", support::ErrorKind::sign_in_required);
  }
  if (state.paused) {
    log::debug(kTarget, "Cloud Sync run skipped paused=true");
    return store.sync_status();
  }
  if (!state.user_id) return Error("sync user missing");

  // A device stays new until its snapshot step has once succeeded, so a
  // snapshot that failed to upload or apply is tried again on the next run.
  QV_TRY(bool snapshot_pending, store.bootstrap_snapshot_pending());
  bool new_device = !state.device_id.has_value() || snapshot_pending;

  log::debug(kTarget, "Cloud Sync bootstrap request device_registered={} last_pulled_server_seq={}",
             state.device_id.has_value(), state.last_pulled_server_seq);
  QV_TRY(auto bootstrap, client.bootstrap(SyncBootstrapRequest{*state.user_id, state.device_id}));
  log::debug(kTarget, "Cloud Sync bootstrap response latest_snapshot={} latest_server_seq={}",
             bootstrap.latest_snapshot.has_value(), bootstrap.latest_server_seq);
  QV_CHECK(check_server_seq(bootstrap.latest_server_seq, "the bootstrap's latest server seq"));

  if (auto changed = vault_change(state, bootstrap)) {
    log::warn(kTarget, "Cloud Sync vault changed: {}; this device starts over", changed->detail);
    QV_CHECK(store.start_sync_over(changed->reason));
    new_device = true;
  } else if (new_device && !snapshot_pending) {
    QV_CHECK(store.start_sync_over(std::nullopt));
  }

  QV_TRY(auto enabled, store.enable_sync(bootstrap.vault_id, bootstrap.device_id));
  (void)enabled;
  log::debug(kTarget, "Cloud Sync local session enabled");

  QV_TRY(auto republish, store.sync_republish_reason());
  QV_TRY(const auto step, bootstrap_snapshot(store, client, bootstrap, new_device));
  if (new_device) QV_CHECK(store.set_bootstrap_snapshot_pending(false));
  if (republish && step == SnapshotStep::uploaded) {
    // The vault's snapshot is this device's whole data already.
    QV_CHECK(store.republish_sync_records({}, {}, {}));
  } else if (republish) {
    QV_CHECK(catch_up_and_republish(store, client, bootstrap));
  }

  QV_TRY(std::int64_t target, push_pending_events(store, client, bootstrap, options.push_page_size));
  QV_TRY(std::int64_t cursor, pull_remote_events(store, client, bootstrap, target));
  QV_CHECK(client.ack(bootstrap.vault_id, bootstrap.device_id, cursor));

  QV_TRY(auto status, store.record_sync_success(cursor));
  // A notice waits for a run that ends with a state it can stand beside to
  // be told: the vault and refusal notices "Synced", the others "Synced" or
  // pending.
  const bool synced = status.state == core::SyncUiState::synced;
  if (synced || status.state == core::SyncUiState::pending) {
    std::vector<std::string> sentences;
    if (synced && republish && !republish->empty()) {
      std::string sentence = fmt::format("{}; this device sent everything again", *republish);
      sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
      sentences.push_back(std::move(sentence));
    }
    if (synced) {
      QV_TRY(const auto refused, store.take_sync_refusal_notice());
      if (refused) {
        sentences.push_back(
            fmt::format("A change from another device could not be applied and was skipped: {}", *refused));
      }
    }
    QV_TRY(const auto attachment, store.take_sync_attachment_notice());
    if (attachment) sentences.push_back(*attachment);
    QV_TRY(const auto renamed, store.take_sync_rename_notice());
    status.message = told_once(status.message, sentences, renamed);
  }
  log::debug(kTarget, "Cloud Sync run completed state={} pending_count={} last_pulled_server_seq={}",
             core::to_string(status.state), status.pending_count, status.last_pulled_server_seq);
  return status;
}

}  // namespace quenvale::sync::services::sync_runner
