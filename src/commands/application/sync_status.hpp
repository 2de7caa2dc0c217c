#pragma once
// Statuses built by the command layer without a store.

#include <string>

#include "sync/services/state.hpp"

namespace quenvale::commands::application::sync_status {

// An "error" status carrying `message`, for a run that could not even open
// its store: signed out, disabled, nothing known about the vault.
sync::services::SyncStatus fallback_sync_error_status(std::string message);

}  // namespace quenvale::commands::application::sync_status
