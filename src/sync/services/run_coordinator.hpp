#pragma once
// The one slot that admits a sync run or a backup import at a time. Its mutex
// is always taken before a store's, never the other way round.

#include <memory>
#include <mutex>
#include <optional>

#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"

namespace quenvale::sync::services {

using core::SyncStatus;

inline constexpr std::string_view kBackupImportMessage = "Backup import is replacing local data.";

// The answer of admission: the status to show, and whether this call took the slot.
struct SyncRunStart {
  SyncStatus status;
  bool started = false;
};

class SyncRunCoordinator {
 public:
  // Idle: takes the slot with the store's status shown as "syncing". Busy:
  // the in-flight status, started false. A failed read leaves the slot idle
  // and answers the read's outermost text.
  support::Result<SyncRunStart> begin(core::SyncStore& store);
  // Idle: takes the slot for a backup import. Busy: refused with the
  // in-flight status's message.
  support::Result<SyncStatus> begin_backup_import(core::SyncStore& store);
  // Takes the idle slot showing `status`, without reading a store; when busy
  // answers the in-flight status and changes nothing.
  std::optional<SyncStatus> claim_if_idle(SyncStatus status);
  void finish();
  // The in-flight status, none when idle.
  [[nodiscard]] std::optional<SyncStatus> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SyncStatus> in_flight_;
};

// Owns the slot while it holds its coordinator; releases it on finish() or
// when destroyed, so every exit path of a run or import frees the slot.
class SyncRunGuard {
 public:
  SyncRunGuard() = default;
  explicit SyncRunGuard(std::shared_ptr<SyncRunCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}
  SyncRunGuard(SyncRunGuard&& other) noexcept = default;
  SyncRunGuard& operator=(SyncRunGuard&& other) noexcept {
    if (this != &other) {
      finish();
      coordinator_ = std::move(other.coordinator_);
    }
    return *this;
  }
  SyncRunGuard(const SyncRunGuard&) = delete;
  SyncRunGuard& operator=(const SyncRunGuard&) = delete;
  ~SyncRunGuard() { finish(); }

  void finish() {
    if (auto coordinator = std::move(coordinator_)) coordinator->finish();
  }
  [[nodiscard]] bool holds_slot() const { return static_cast<bool>(coordinator_); }

 private:
  std::shared_ptr<SyncRunCoordinator> coordinator_;
};

}  // namespace quenvale::sync::services
