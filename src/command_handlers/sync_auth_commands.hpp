#pragma once
// The two browser sign-in commands. Begin prepares a pending sign-in (random
// state, PKCE verifier, loopback redirect), starts the sign-in listener and
// opens its start page in the system browser; the listener finishes the
// sign-in itself. Complete exchanges an authorization code for a session
// with the pending sign-in's verifier.

#include <string>
#include <string_view>

#include "command_handlers/app_state.hpp"
#include "command_handlers/browser_auth_listener.hpp"
#include "command_handlers/command_support.hpp"
#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"
#include "sync/services/browser_auth.hpp"
#include "sync/services/cloud_config.hpp"
#include "sync/services/token_store.hpp"

namespace quenvale::command_handlers {

inline constexpr std::string_view kBrowserSignInPendingMessage = "Complete Cloud Sync sign-in in your browser.";

// The callback's checks, the code exchange, then the stored session.
support::Result<core::SyncStatus> complete_browser_auth_session(core::SyncStore& store,
                                                                sync::services::SyncTokenStore& tokens,
                                                                const sync::services::SyncCloudConfig& config,
                                                                const sync::services::BrowserAuthSession& session,
                                                                std::string_view state, std::string_view code);

// What the listener does with a callback or a posted form: the hosted auth
// service of `config` and the Secret Service.
BrowserAuthCompletion browser_auth_completion(sync::services::SyncCloudConfig config);

// Through the host's opener: the default browser, started with an argument vector.
support::Status open_sync_sign_in_in_browser(AppHandle app, std::string_view url);

Answer<core::SyncStatus> sync_begin_browser_auth(const AppState& state, AppHandle app);
Answer<core::SyncStatus> sync_complete_browser_auth(std::string auth_state, std::string code, const AppState& state);

}  // namespace quenvale::command_handlers
