#pragma once
// The Cloud Sync commands behind their handlers: status, pause, resume,
// sign-out, and the run with the stored session (one refresh and one more
// run after a refused token, never more). Admission of a run lives here too.
//
// Failures keep their whole chain and kind: a run's failure is classified by
// its kind and stored as the sync error with the whole chain; the handlers
// show a failed command as one line ending in its cause.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/application/sync_logging.hpp"
#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"
#include "sync/services/backend_traits.hpp"
#include "sync/services/cloud_config.hpp"
#include "sync/services/run_coordinator.hpp"
#include "sync/services/session.hpp"
#include "sync/services/token_store.hpp"

namespace quenvale::commands::application::sync_service {

using core::SyncStatus;

inline constexpr std::string_view kSignInBeforeRunning = "sign in before running Cloud Sync";

// What a run reaches beyond the store. The defaults are the program's own
// (the built-in or overridden backend, the Secret Service, the HTTPS client,
// Supabase Auth); tests put loopback services and a token store in memory here.
struct SyncRunServices {
  std::function<support::Result<std::optional<sync::services::SyncCloudConfig>>()> cloud_config;
  std::shared_ptr<sync::services::SyncTokenStore> tokens;
  std::function<support::Result<std::unique_ptr<sync::services::SyncBackendClient>>(
      const sync::services::SyncCloudConfig&, std::string access_token)>
      backend;
  std::function<support::Result<std::unique_ptr<sync::services::SyncAuthClient>>(sync::services::SyncCloudConfig)> auth;
  std::function<support::Result<SyncStatus>(core::LocalStore&, sync::services::SyncBackendClient&)> run_once;
};

// The program's own services; every call builds a fresh set.
std::shared_ptr<const SyncRunServices> default_sync_run_services();

// Admission: signed in, then the coordinator's slot (taken against this store).
support::Result<sync::services::SyncRunStart> start_sync_run_command(core::SyncStore& store,
                                                                     sync::services::SyncRunCoordinator& coordinator);

support::Result<SyncStatus> sync_pause_command(core::SyncStore& store, const sync_logging::SyncCommandLogger& logger);
support::Result<SyncStatus> sync_resume_command(core::SyncStore& store, const sync_logging::SyncCommandLogger& logger);

// Deletes the signed-in account's tokens (a failure is ignored) and clears
// the session keys. The run slot is held meanwhile, so no run writes for the
// account being signed out; with a run or import in flight the sign-out is
// refused and changes nothing. So is one that would leave more changes
// unsent than `confirmed_unsent`, the count the user agreed to leave: they
// go to the next account signed in here, so the user is asked first.
support::Result<SyncStatus> sync_sign_out_command(
    core::SyncStore& store, const std::shared_ptr<sync::services::SyncRunCoordinator>& coordinator,
    sync::services::SyncTokenStore& tokens, std::int64_t confirmed_unsent,
    const sync_logging::SyncCommandLogger& logger);

// Why a sign-out was refused: `pending` changes not sent yet.
std::string unsent_changes_refusal(std::int64_t pending);

// The two run commands. The run's bootstrap turns Cloud Sync on. Enable
// resumes a paused account first (signed in; signed out it answers why not);
// run-once leaves a paused account paused and syncs nothing.
support::Result<SyncStatus> sync_enable_command(core::LocalStore& store, const SyncRunServices& services,
                                                const sync_logging::SyncCommandLogger& logger);
support::Result<SyncStatus> sync_run_once_command(core::LocalStore& store, const SyncRunServices& services,
                                                  const sync_logging::SyncCommandLogger& logger);

// One run with the stored session; a refused token gets one refresh and one more run.
support::Result<SyncStatus> run_sync_with_session(core::LocalStore& store, const SyncRunServices& services);

}  // namespace quenvale::commands::application::sync_service
