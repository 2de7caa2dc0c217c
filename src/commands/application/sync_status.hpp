#pragma once
// What a finished sync run shows: its status, or its failure sorted by its
// kind into an unreachable service, a service that is briefly unavailable,
// or any other fault, and stored as the state to show.

#include <functional>
#include <string>
#include <string_view>

#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"

namespace quenvale::commands::application::sync_status {

inline constexpr std::string_view kOfflineMessage =
    "Cloud Sync cannot be reached. Local changes will sync automatically when the connection returns.";
inline constexpr std::string_view kTemporarilyUnavailableMessage =
    "Cloud Sync is temporarily unavailable. Automatic sync will retry.";

// A sync command: a run on the given store; a failure is its one error text.
using SyncCommand = std::function<support::Result<core::SyncStatus>(core::LocalStore&)>;

// An "error" status carrying `message`, for a run whose failure could not
// even be stored: signed out, disabled, nothing known about the vault.
core::SyncStatus fallback_sync_error_status(std::string message);

struct ClassifiedFailure {
  core::SyncUiState state = core::SyncUiState::error;
  std::string message;
  core::SyncErrorKind kind = core::SyncErrorKind::other;
};
// Unreachable: offline with the offline sentence. Unavailable: an error with
// the retry sentence. Any other: an error carrying the whole chain, and the
// kind that says whether only the user can mend it.
ClassifiedFailure classify_sync_failure(const support::Error& error);

// Runs the command; a failure is classified and stored as the state shown.
core::SyncStatus sync_command_final_status(core::LocalStore& store, const SyncCommand& command);

}  // namespace quenvale::commands::application::sync_status
