#pragma once
// The snapshot step of a run: a new device either uploads the first snapshot
// of its vault (with every attachment) or merges the vault's snapshot.

#include "core/store_handle.hpp"
#include "sync/services/backend_traits.hpp"

namespace quenvale::sync::services::sync_runner {

enum class SnapshotStep { skipped, uploaded, applied };

// Each field of a snapshot record that this device has a pending change of
// keeps its local value: the pending change is pushed after the step, and
// the merge must not put the older value back under it. Every other field
// takes the snapshot's, so the device ends with what the vault holds plus
// what it is about to send.
Result<SnapshotStep> bootstrap_snapshot(core::LocalStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, bool new_device);

}  // namespace quenvale::sync::services::sync_runner
