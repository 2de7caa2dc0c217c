/*
 * Answers the Cloud Sync commands by calling the sync service and serializing the status it
 * returns. Enabling and running once share one path: start_run binds a service function to its run
 * services, start_background_sync_command admits the run, and a spawned task carries it out and
 * announces the final status. The run coordinator ties these together: admission consults it, the
 * task's guard frees its slot, and sync_status asks it first. Pause, resume and sign-out do their
 * work inside the call.
 */
#include "command_handlers/sync_commands.hpp"

#include "core/local_store.hpp"
#include "support/log.hpp"

namespace quenvale::command_handlers::sync_commands {

namespace log = support::log;
namespace sync_service = commands::application::sync_service;
namespace sync_status_module = commands::application::sync_status;
using core::SyncStatus;
using support::Result;

namespace {

// Background runs use this logger after the command that started them has returned, so it must
// outlive every call; a local one would not.
const commands::application::sync_logging::AppSyncCommandLogger kLogger;

CommandReply status_reply(const Result<SyncStatus>& result) {
  return reply_with_cause(result, log::target::kSync, [](const SyncStatus& status) { return status.serialize(); });
}

// On a blocking-pool thread: the run on the program's store, the slot freed,
// then the final status announced. A run that ends abnormally frees the slot
// when its guard goes and announces nothing.
void run_background_sync(AppHandle app, core::LocalStore& store, const std::string& name,
                         const sync_status_module::SyncCommand& command, sync::services::SyncRunGuard& guard) {
  log::info(log::target::kSync, "Cloud Sync background command {} started", name);
  const SyncStatus final_status = sync_status_module::sync_command_final_status(store, command);
  // The slot is freed before the event goes out, so a listener that reacts by asking for the
  // status or starting another run does not meet this finished one.
  guard.finish();
  emit_sync_status_changed(app, final_status);
  log::info(log::target::kSync, "Cloud Sync background command {} finished state={}", name,
            core::to_string(final_status.state));
}

CommandReply start_run(const AppState& state, AppHandle app, std::string name,
                       Result<SyncStatus> (*command)(core::LocalStore&, const sync_service::SyncRunServices&,
                                                     const commands::application::sync_logging::SyncCommandLogger&)) {
  auto services = sync_run_services(state);
  // The closure outlives this call, so it holds its own shared pointer to the services and
  // captures nothing of `state`.
  sync_status_module::SyncCommand run = [services, command](core::LocalStore& store) {
    return command(store, *services, kLogger);
  };
  return status_reply(
      start_background_sync_command(app, state.store, state.sync_runs, std::move(name), std::move(run)));
}

}  // namespace

Result<SyncStatus> start_background_sync_command(AppHandle app, std::shared_ptr<core::LocalStore> store,
                                                 std::shared_ptr<sync::services::SyncRunCoordinator> coordinator,
                                                 std::string command_name, sync_status_module::SyncCommand command) {
  QV_TRY(auto start, sync_service::start_sync_run_command(*store, *coordinator));
  if (!start.started) {
    log::info(log::target::kSync, "Cloud Sync command {} ignored because a run is already active", command_name);
    return std::move(start.status);
  }
  // Emitted before the task is spawned; otherwise a quick run could announce its final status
  // first and leave listeners showing "syncing".
  emit_sync_status_changed(app, start.status);
  // Made only once the run is admitted: a guard on the already-running path would free the slot of
  // the other run. Sharing it keeps the closure copyable.
  auto guard = std::make_shared<sync::services::SyncRunGuard>(std::move(coordinator));
  app.spawn_task([&app, store = std::move(store), guard, name = std::move(command_name), command = std::move(command)] {
    run_background_sync(app, *store, name, command, *guard);
  });
  return std::move(start.status);
}

std::shared_ptr<const sync_service::SyncRunServices> sync_run_services(const AppState& state) {
  return state.sync_services ? state.sync_services : sync_service::default_sync_run_services();
}

[[quenvale::command]] Answer<core::SyncStatus> sync_status(const AppState& state) {
  // A run in flight answers with the coordinator's status, and the store is read only when there
  // is none.
  if (auto in_flight = state.sync_runs->current()) return CommandReply::value(in_flight->serialize());
  return status_reply(state.sync->sync_status());
}

[[quenvale::command]] Answer<core::SyncStatus> sync_enable(const AppState& state, AppHandle app) {
  return start_run(state, app, "sync_enable", &sync_service::sync_enable_command);
}

[[quenvale::command]] Answer<core::SyncStatus> sync_run_once(const AppState& state, AppHandle app) {
  return start_run(state, app, "sync_run_once", &sync_service::sync_run_once_command);
}

[[quenvale::command]] Answer<core::SyncStatus> sync_pause(const AppState& state) {
  return status_reply(sync_service::sync_pause_command(*state.sync, kLogger));
}

[[quenvale::command]] Answer<core::SyncStatus> sync_resume(const AppState& state) {
  return status_reply(sync_service::sync_resume_command(*state.sync, kLogger));
}

// Without `confirmed_unsent` the user agreed to leave no change unsent.
[[quenvale::command]] Answer<core::SyncStatus> sync_sign_out(std::optional<std::int64_t> confirmed_unsent,
                                                             const AppState& state) {
  auto services = sync_run_services(state);
  // An absent count is passed as 0, while a confirmed 3 is passed as 3.
  return status_reply(sync_service::sync_sign_out_command(*state.sync, state.sync_runs, *services->tokens,
                                                          confirmed_unsent.value_or(0), kLogger));
}

}  // namespace quenvale::command_handlers::sync_commands
