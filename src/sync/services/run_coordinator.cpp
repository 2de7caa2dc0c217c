/*
 * Admits one run or import at a time through a single optional status: empty means idle, filled
 * means busy. Three entry points test and fill it under one hold of the mutex, so two callers
 * cannot both win. It stays filled until finish() empties it.
 */
#include "sync/services/run_coordinator.hpp"

#include <fmt/format.h>

#include "core/sync_store.hpp"

namespace quenvale::sync::services {

support::Result<SyncRunStart> SyncRunCoordinator::begin(core::SyncStore& store) {
  std::lock_guard lock(mutex_);
  if (in_flight_) return SyncRunStart{*in_flight_, false};
  // The lock is held across this store call, so a second caller waits and then sees its outcome: a
  // filled slot, or an idle one after a failure.
  QV_TRY(auto started, store.record_sync_started());
  in_flight_ = started;
  return SyncRunStart{std::move(started), true};
}

support::Result<SyncStatus> SyncRunCoordinator::begin_backup_import(core::SyncStore& store) {
  std::lock_guard lock(mutex_);
  if (in_flight_) {
    return support::make_error(fmt::format(
        "wait for the current Cloud Sync run to finish before importing a backup ({})", in_flight_->message));
  }
  QV_TRY(auto status, store.sync_status());
  status.state = core::SyncUiState::syncing;
  status.message = std::string(kBackupImportMessage);
  in_flight_ = status;
  return status;
}

std::optional<SyncStatus> SyncRunCoordinator::claim_if_idle(SyncStatus status) {
  std::lock_guard lock(mutex_);
  if (in_flight_) return in_flight_;
  in_flight_ = std::move(status);
  return std::nullopt;
}

void SyncRunCoordinator::finish() {
  std::lock_guard lock(mutex_);
  in_flight_.reset();
}

std::optional<SyncStatus> SyncRunCoordinator::current() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

}  // namespace quenvale::sync::services
