#pragma once
// One sync run: state checks, bootstrap, the snapshot step of a new device,
// push, pull and apply, acknowledgement, success recorded. A failure ends the
// run at once with the failing step's error; what was done stays done, and
// pending operations stay pending until the service acknowledges them.

#include <cstddef>

#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "sync/services/backend_traits.hpp"

namespace quenvale::sync::services::sync_runner {

using core::SyncState;
using core::SyncStatus;

struct SyncRunOptions {
  // Pending operations per push request; each page is acknowledged before
  // the next is sent, so a long offline history never makes one huge request.
  std::size_t push_page_size = 500;
};

// The client carries the signed-in user's access token for this run.
Result<SyncStatus> run_sync_once(core::LocalStore& store, SyncBackendClient& client);
Result<SyncStatus> run_sync_once_with(core::LocalStore& store, SyncBackendClient& client,
                                      const SyncRunOptions& options);

}  // namespace quenvale::sync::services::sync_runner
