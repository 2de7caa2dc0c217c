#pragma once
// The snapshot step of a run: a new device either uploads the first snapshot
// of its vault (with every attachment) or merges the vault's snapshot.

#include "core/store.hpp"
#include "sync/services/backend_traits.hpp"

namespace quenvale::sync::services::sync_runner {

Status bootstrap_snapshot(core::QuenvaleStore& store, SyncBackendClient& client, const SyncBootstrapResponse& bootstrap,
                          bool new_device);

}  // namespace quenvale::sync::services::sync_runner
