/*
 * Runs the Cloud Sync commands against the local store and wraps the logged ones in a start line
 * and an outcome line. A run checks the stored sign-in, resolves the cloud configuration, builds a
 * backend client around the stored access token and only then calls run_once; the first step that
 * fails ends the chain with its error. A run refused as unauthorized goes through one session
 * refresh and one more run. Sign-out instead claims the coordinator's run slot and holds it until
 * the session is cleared.
 */
#include "commands/application/sync_service.hpp"

#include <fmt/format.h>

#include "core/local_store.hpp"
#include "sync/services/backend_http.hpp"
#include "sync/services/supabase_auth.hpp"
#include "sync/services/sync_runner/run_loop.hpp"

namespace quenvale::commands::application::sync_service {

using support::make_error;
using support::Result;
using sync::services::SyncCloudConfig;

namespace {

// The command runs between the two log calls, so an early return inside the closure still reaches
// the failure line. The result is handed back unchanged; logging only reads it.
Result<SyncStatus> logged(std::string_view name, const sync_logging::SyncCommandLogger& logger,
                          const std::function<Result<SyncStatus>()>& call) {
  logger.started(name);
  auto result = call();
  if (!result.ok()) {
    logger.failed(name, result.error().full());
    return result;
  }
  logger.succeeded(name, result.value());
  return result;
}

Result<SyncCloudConfig> resolve_config(const SyncRunServices& services) {
  // A missing resolver and a resolver that finds no configuration give the same not_configured
  // error, while a failure of the resolver itself passes on as its own error.
  if (!services.cloud_config)
    return make_error(std::string(sync::services::kSyncNotConfiguredMessage), support::ErrorKind::not_configured);
  QV_TRY(auto resolved, services.cloud_config());
  if (!resolved)
    return make_error(std::string(sync::services::kSyncNotConfiguredMessage), support::ErrorKind::not_configured);
  return std::move(*resolved);
}

Result<std::unique_ptr<sync::services::SyncBackendClient>> client_for_session(core::SyncStore& store,
                                                                              const SyncRunServices& services,
                                                                              const SyncCloudConfig& config) {
  // The token is looked up on each call rather than passed in, which lets the retry after a
  // refresh pick up what the refresh left behind.
  QV_TRY(auto token, sync::services::session::sync_access_token_for_state(store, *services.tokens));
  return services.backend(config, std::move(token));
}

// Takes two configurations because the auth client consumes one by move, while the second backend
// client still needs the other.
Result<SyncStatus> retry_sync_after_refresh(core::LocalStore& store, const SyncRunServices& services,
                                            SyncCloudConfig auth_config, const SyncCloudConfig& config) {
  QV_TRY(auto auth, services.auth(std::move(auth_config)));
  QV_TRY(auto refreshed, sync::services::session::refresh_sync_session(store, *services.tokens, *auth));
  // A refused refresh has ended the session and stored why: that status is the answer.
  if (!refreshed.signed_in) return refreshed;
  QV_TRY(auto client, client_for_session(store, services, config));
  // This result is returned without another test for an unauthorized error, which is what limits a
  // command to one refresh.
  return services.run_once(store, *client);
}

}  // namespace

std::string unsent_changes_refusal(std::int64_t pending) {
  // For 1 the text reads "1 change on this device is not sent yet", for 3 "3 changes on this
  // device are not sent yet".
  return fmt::format("Not signed out: {} {} on this device {} not sent yet", pending,
                     pending == 1 ? "change" : "changes", pending == 1 ? "is" : "are");
}

std::shared_ptr<const SyncRunServices> default_sync_run_services() {
  auto services = std::make_shared<SyncRunServices>();
  services->cloud_config = &sync::services::build_sync_cloud_config;
  services->tokens = std::make_shared<sync::services::KeyringSyncTokenStore>();
  services->backend = [](const SyncCloudConfig& config,
                         std::string access_token) -> Result<std::unique_ptr<sync::services::SyncBackendClient>> {
    QV_TRY(auto client, sync::services::HttpSyncBackendClient::from_config(config, std::move(access_token)));
    return std::unique_ptr<sync::services::SyncBackendClient>(std::move(client));
  };
  services->auth = [](SyncCloudConfig config) -> Result<std::unique_ptr<sync::services::SyncAuthClient>> {
    return std::unique_ptr<sync::services::SyncAuthClient>(
        std::make_unique<sync::services::SupabaseSyncAuthClient>(std::move(config)));
  };
  services->run_once = &sync::services::sync_runner::run_sync_once;
  return services;
}

Result<sync::services::SyncRunStart> start_sync_run_command(core::SyncStore& store,
                                                            sync::services::SyncRunCoordinator& coordinator) {
  QV_TRY(const auto state, store.sync_state());
  // The sign-in test comes before the slot is asked for, so a signed-out caller gets
  // sign_in_required and never occupies it.
  if (!state.signed_in) return make_error(std::string(kSignInBeforeRunning), support::ErrorKind::sign_in_required);
  return coordinator.begin(store);
}

Result<SyncStatus> sync_pause_command(core::SyncStore& store, const sync_logging::SyncCommandLogger& logger) {
  return logged("sync_pause", logger, [&] { return store.set_sync_paused(true); });
}

Result<SyncStatus> sync_resume_command(core::SyncStore& store, const sync_logging::SyncCommandLogger& logger) {
  return logged("sync_resume", logger, [&] { return store.set_sync_paused(false); });
}

Result<SyncStatus> sync_sign_out_command(core::SyncStore& store,
                                         const std::shared_ptr<sync::services::SyncRunCoordinator>& coordinator,
                                         sync::services::SyncTokenStore& tokens, std::int64_t confirmed_unsent,
                                         const sync_logging::SyncCommandLogger& logger) {
  return logged("sync_sign_out", logger, [&]() -> Result<SyncStatus> {
    SyncStatus signing_out;
    signing_out.state = core::SyncUiState::signed_out;
    signing_out.message = core::default_sync_message(core::SyncUiState::signed_out, 0);
    // A status comes back only when something else holds the slot; an empty answer means this call
    // now owns it, claimed under the signed_out status built above.
    if (auto busy = coordinator->claim_if_idle(signing_out)) {
      return make_error(
          fmt::format("wait for the current Cloud Sync run to finish before signing out ({})", busy->message));
    }
    // The guard comes after the claim, so the busy return above never makes one for a slot this
    // call does not own.
    sync::services::SyncRunGuard slot(coordinator);
    // Unsent changes stay on this device and go to whichever account signs
    // in here next: the user agrees to that for as many as they were shown.
    QV_TRY_CTX(const std::int64_t pending, store.count_pending_sync_events(), "count the changes not sent yet");
    // The count is taken with the slot already held. With 3 confirmed, 5 pending changes are
    // refused, while 2 or 3 let the sign-out go on.
    if (pending > confirmed_unsent) return make_error(unsent_changes_refusal(pending));
    // The user id has to be read before the session is cleared, since it names the tokens to
    // remove. If the state cannot be read or has no user id, the removal is skipped and the
    // session is cleared all the same.
    if (auto state = store.sync_state(); state.ok() && state->user_id) {
      static_cast<void>(tokens.remove(*state->user_id));
    }
    return store.clear_sync_session();
  });
}

Result<SyncStatus> run_sync_with_session(core::LocalStore& store, const SyncRunServices& services) {
  QV_TRY(const auto state, store.sync_state());
  if (!state.signed_in) return make_error(std::string(kSignInBeforeRunning), support::ErrorKind::sign_in_required);
  QV_TRY(auto config, resolve_config(services));
  QV_TRY(auto client, client_for_session(store, services, config));
  auto ran = services.run_once(store, *client);
  // Only an unauthorized error goes on to the refresh; a success or another failure, such as an
  // unreachable service, is returned as the run gave it.
  if (ran.ok() || !sync::services::is_sync_unauthorized(ran.error())) return ran;
  return retry_sync_after_refresh(store, services, config.clone(), config);
}

Result<SyncStatus> sync_enable_command(core::LocalStore& store, const SyncRunServices& services,
                                       const sync_logging::SyncCommandLogger& logger) {
  return logged("sync_enable", logger, [&]() -> Result<SyncStatus> {
    // Turning sync on ends a pause as well: a run of a paused account syncs
    // nothing, and a backup import leaves the account paused and off, with
    // no Resume to offer until sync is on again.
    QV_TRY(const auto state, store.sync_state());
    // When signed out, the pause is left alone and the run below answers with the sign-in error. A
    // failure to lift the pause ends the command before a run starts.
    if (state.signed_in && state.paused) QV_CHECK(store.set_sync_paused(false));
    return run_sync_with_session(store, services);
  });
}

Result<SyncStatus> sync_run_once_command(core::LocalStore& store, const SyncRunServices& services,
                                         const sync_logging::SyncCommandLogger& logger) {
  return logged("sync_run_once", logger, [&] { return run_sync_with_session(store, services); });
}

}  // namespace quenvale::commands::application::sync_service
