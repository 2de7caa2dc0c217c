#pragma once
// The Cloud Sync commands, answered in the call on the program's store. The
// two run commands admit a run and hand it to the blocking pool, where it runs
// on that same store; they answer the started (or in-flight) status at once,
// and the final status arrives later as a status event.

#include <memory>
#include <string>

#include "command_handlers/app_state.hpp"
#include "command_handlers/command_support.hpp"
#include "commands/application/sync_service.hpp"
#include "commands/application/sync_status.hpp"
#include "support/result.hpp"
#include "sync/services/run_coordinator.hpp"

namespace quenvale::command_handlers::sync_commands {

// Admits the run against `store`. Started: emits the "syncing" status, runs
// the command on `store` on the blocking pool and answers that status without
// waiting. Already running:
// answers the in-flight status and starts nothing. Admission failures are
// answered unchanged.
support::Result<core::SyncStatus> start_background_sync_command(
    AppHandle app, std::shared_ptr<core::LocalStore> store,
    std::shared_ptr<sync::services::SyncRunCoordinator> coordinator, std::string command_name,
    commands::application::sync_status::SyncCommand command);

// The run services of the program, or the ones a test put in the state.
std::shared_ptr<const commands::application::sync_service::SyncRunServices> sync_run_services(const AppState& state);

Answer<core::SyncStatus> sync_status(const AppState& state);
Answer<core::SyncStatus> sync_enable(const AppState& state, AppHandle app);
Answer<core::SyncStatus> sync_run_once(const AppState& state, AppHandle app);
Answer<core::SyncStatus> sync_pause(const AppState& state);
Answer<core::SyncStatus> sync_resume(const AppState& state);
Answer<core::SyncStatus> sync_sign_out(std::optional<std::int64_t> confirmed_unsent, const AppState& state);

}  // namespace quenvale::command_handlers::sync_commands
