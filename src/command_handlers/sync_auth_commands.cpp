/*
 * Signs the user in to Cloud Sync through the browser and stores the resulting session. Beginning
 * a sign-in binds a loopback listener, records a pending session in the shared browser_auth state,
 * starts the listener and then opens the browser. The code that comes back is completed either
 * through the functions given to the listener or by sync_complete_browser_auth, and both paths go
 * through complete_browser_auth_session. The pending session is guarded by a mutex and links the
 * two commands: completing needs one that was begun before.
 */
#include "command_handlers/sync_auth_commands.hpp"

#include <fmt/format.h>

#include "core/sync_store.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/url_encoding.hpp"
#include "sync/services/session.hpp"
#include "sync/services/supabase_auth.hpp"

namespace quenvale::command_handlers {

namespace log = support::log;
namespace svc = sync::services;
using support::make_error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kTarget = "quenvale_desktop::command_handlers::browser_auth";
constexpr std::string_view kAuthStateUnavailable = "Cloud Sync auth state is unavailable";

// The configuration both commands need, or the text they answer.
Result<svc::SyncCloudConfig> sign_in_config() {
  // Two outcomes stop a sign-in here: building the configuration fails, or it succeeds but holds
  // none. Both become an error, so callers can use the value without a further check for
  // emptiness.
  auto config = svc::build_sync_cloud_config();
  if (!config.ok()) return make_error(config.error().outermost());
  if (!config.value()) return make_error(std::string(svc::kSyncNotConfiguredMessage));
  return std::move(*config.value());
}

std::string status_json(const core::SyncStatus& status) { return status.serialize(); }

}  // namespace

// The order is fixed: check the callback against the session, exchange the code, then save. QV_TRY
// leaves at the first error, so a rejected callback causes no exchange and a failed exchange saves
// nothing.
Result<core::SyncStatus> complete_browser_auth_session(core::SyncStore& store, svc::SyncTokenStore& tokens,
                                                       const svc::SyncCloudConfig& config,
                                                       const svc::BrowserAuthSession& session, std::string_view state,
                                                       std::string_view code) {
  QV_TRY(const auto checked, svc::complete_sync_browser_auth_callback(session, state, code));
  // Uses the code and verifier given back by the check, not the raw callback argument.
  QV_TRY(auto signed_in, svc::supabase_exchange_auth_code(config, checked.code, checked.code_verifier));
  return svc::session::save_sync_session_with_tokens(store, tokens, std::move(signed_in));
}

// Bundles the three ways a sign-in can finish for the listener. Each function keeps its own copy
// of the configuration because it is called after this one has returned; the store is passed in at
// call time.
BrowserAuthCompletion browser_auth_completion(svc::SyncCloudConfig config) {
  BrowserAuthCompletion completion;
  completion.complete_code = [config](core::SyncStore& store, const svc::BrowserAuthSession& session,
                                      std::string_view state, std::string_view code) {
    svc::KeyringSyncTokenStore tokens;
    return complete_browser_auth_session(store, tokens, config, session, state, code);
  };
  completion.sign_in = [config](core::SyncStore& store, std::string_view email,
                                std::string_view password) -> BrowserAuthCompletion::Status {
    // Credentials are exchanged first, so the token store is not even created when the sign-in is
    // refused.
    QV_TRY(auto signed_in, svc::supabase_sign_in_with_password_for_config(config, email, password));
    svc::KeyringSyncTokenStore tokens;
    return svc::session::save_sync_session_with_tokens(store, tokens, std::move(signed_in));
  };
  completion.sign_up = [config](core::SyncStore& store, std::string_view email,
                                std::string_view password) -> Result<std::optional<core::SyncStatus>> {
    QV_TRY(auto signed_up, svc::supabase_sign_up_with_password_for_config(config, email, password));
    // Signing up can succeed without giving a session. The empty optional tells the caller so,
    // with nothing saved and no error raised.
    if (!signed_up) return std::optional<core::SyncStatus>();
    svc::KeyringSyncTokenStore tokens;
    QV_TRY(auto status, svc::session::save_sync_session_with_tokens(store, tokens, std::move(*signed_up)));
    return std::optional<core::SyncStatus>(std::move(status));
  };
  return completion;
}

Status open_sync_sign_in_in_browser(AppHandle app, std::string_view url) { return app.open_url(url); }

// Answers as soon as the browser has been opened, with a status that says sign-in is pending; the
// listener deals with the callback afterwards.
[[quenvale::command]] Answer<core::SyncStatus> sync_begin_browser_auth(const AppState& state, AppHandle app) {
  auto config = sign_in_config();
  if (!config.ok()) return CommandReply::error(config.error().outermost(), config.error().kind());

  // Released on every answer below until the listener takes it.
  auto listener = bind_loopback_listener();
  if (!listener.ok()) {
    return CommandReply::error(fmt::format("start Cloud Sync auth callback listener: {}", listener.error().full()),
                               listener.error().kind());
  }
  // The port must be read from the bound listener before the session is built, because it becomes
  // part of the redirect address.
  auto port = loopback_listener_port(listener.value());
  if (!port.ok()) {
    return CommandReply::error(fmt::format("resolve Cloud Sync auth callback listener: {}", port.error().full()),
                               port.error().kind());
  }
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/auth/callback", port.value());
  std::string auth_state = support::uuid_v4_hyphenated();
  // A PKCE verifier must have 43 to 128 characters. One hyphenated UUID has 36, too few; two
  // joined have 72.
  std::string verifier = support::uuid_v4_hyphenated() + support::uuid_v4_hyphenated();
  auto session = svc::build_sync_browser_auth_start(config->sync_api_base_url, std::move(auth_state),
                                                    std::move(verifier), redirect_uri);
  if (!session.ok()) return CommandReply::error(session.error().outermost(), session.error().kind());

  // Tested before the pointer is used for the lock. Returning here also releases the listener,
  // which is still a local value.
  if (!state.browser_auth) return CommandReply::error(std::string(kAuthStateUnavailable));
  {
    // The inner block frees the mutex before the listener starts and the browser opens. The new
    // session replaces an earlier pending one.
    std::lock_guard lock(state.browser_auth->mutex);
    state.browser_auth->pending = session.value();
  }
  const std::string url = svc::browser_auth_start_url(session.value());
  // The start address carries the state in its query: only the rest is logged.
  log::info(kTarget, "Cloud Sync browser auth listener started url={}", support::url_without_query(url));
  // Must follow the storing of the pending session, since a listener that finds nothing pending
  // ends. Ownership of the socket moves to it here, so this function can no longer close the
  // listener itself.
  spawn_browser_auth_listener(std::move(listener).value(), state.sync, state.browser_auth, session->state,
                              browser_auth_completion(*config), app);

  if (auto opened = open_sync_sign_in_in_browser(app, url); !opened.ok()) {
    // The listener sees that nothing is pending and ends.
    clear_pending_browser_auth(*state.browser_auth);
    return CommandReply::error(fmt::format("open Cloud Sync sign-in in browser: {}", opened.error().outermost()),
                               opened.error().kind());
  }
  // The stored status is read and only its message is replaced, in this answer's copy, to tell the
  // user that the browser step is still open.
  auto status = state.sync->sync_status();
  if (!status.ok()) return CommandReply::error(status.error().outermost(), status.error().kind());
  status->message = std::string(kBrowserSignInPendingMessage);
  return CommandReply::value(status_json(status.value()));
}

// Finishes a sign-in from a state and code handed in by the caller, without the listener. The
// configuration is built anew, so it must still be present at this point.
[[quenvale::command]] Answer<core::SyncStatus> sync_complete_browser_auth(std::string auth_state, std::string code,
                                                                          const AppState& state) {
  auto config = sign_in_config();
  if (!config.ok()) return CommandReply::error(config.error().outermost(), config.error().kind());
  if (!state.browser_auth) return CommandReply::error(std::string(kAuthStateUnavailable));
  // Works on a copy, so the exchange over the network does not depend on the shared pending value
  // staying unchanged.
  const auto session = copy_pending_browser_auth(*state.browser_auth);
  if (!session) return CommandReply::error("Cloud Sync browser sign-in was not started");

  svc::KeyringSyncTokenStore tokens;
  auto status = complete_browser_auth_session(*state.sync, tokens, *config, *session, auth_state, code);
  if (!status.ok()) return CommandReply::error(status.error().outermost(), status.error().kind());
  // Cleared only after success. When the check, exchange or saving fails, this command leaves the
  // pending session in place and can be called again.
  clear_pending_browser_auth(*state.browser_auth);
  return CommandReply::value(status_json(status.value()));
}

}  // namespace quenvale::command_handlers
