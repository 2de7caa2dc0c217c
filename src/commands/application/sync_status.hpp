#pragma once
// What a finished sync run shows: its status, or its failure sorted into
// sign-in and configuration faults, an unreachable service, or a service
// that is briefly unavailable, and stored as the state to show.

#include <functional>
#include <string>
#include <string_view>

#include "core/store.hpp"
#include "support/result.hpp"
#include "sync/services/state.hpp"

namespace quenvale::commands::application::sync_status {

inline constexpr std::string_view kOfflineMessage =
    "Cloud Sync cannot be reached. Local changes will sync automatically when the connection returns.";
inline constexpr std::string_view kTemporarilyUnavailableMessage =
    "Cloud Sync is temporarily unavailable. Automatic sync will retry.";

// A sync command: a run on the given store; a failure is its one error text.
using SyncCommand = std::function<support::Result<sync::services::SyncStatus>(core::QuenvaleStore&)>;

// An "error" status carrying `message`, for a run that could not even open
// its store: signed out, disabled, nothing known about the vault.
sync::services::SyncStatus fallback_sync_error_status(std::string message);

// The five words of a failure that no retry mends: it needs a sign-in or a
// configuration (compared on an ASCII-lower-cased copy).
bool mentions_sign_in_or_configuration(std::string_view error_text);

struct ClassifiedFailure {
  std::string state;
  std::string message;
};
ClassifiedFailure classify_sync_failure(const std::string& error_text);

// Runs the command; a failure is classified and stored as the state shown.
sync::services::SyncStatus sync_command_final_status(core::QuenvaleStore& store, const SyncCommand& command);

}  // namespace quenvale::commands::application::sync_status
