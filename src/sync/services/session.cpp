/*
 * Keeps the account rows in the store and the token pair in the token store in step through
 * sign-in, refresh and expiry. A run gets its access token from the pair filed under the stored
 * user id. A refresh trades that pair's refresh token and sends the new session through the same
 * save path as a sign-in. If the pair cannot be saved or the refresh is refused, the pair is
 * removed, the session cleared and an error status set.
 */
#include "sync/services/session.hpp"

#include "core/sync_store.hpp"
#include "support/log.hpp"

namespace quenvale::sync::services {

using support::Error;
using support::make_error;
using support::Result;

bool is_sync_unauthorized(const Error& error) {
  for (const auto& text : error.chain()) {
    if (text.find("sync_unauthorized") != std::string::npos) return true;
  }
  return false;
}

bool is_refused_by_auth_service(const Error& error) {
  // An error without an HTTP status becomes 0 and reaches default, so a lost connection, like a
  // 500, does not end the session.
  switch (error.http_status().value_or(0)) {
    case 400:
    case 401:
    case 403:
    case 422: return true;
    default: return false;
  }
}

namespace session {

Result<std::string> sync_access_token_for_state(core::SyncStore& store, SyncTokenStore& tokens) {
  QV_TRY(const auto state, store.sync_state());
  if (!state.user_id) return make_error("sign in before running Cloud Sync", support::ErrorKind::sign_in_required);
  QV_TRY(auto pair, tokens.load(*state.user_id));
  if (!pair) return make_error("Cloud Sync token missing; sign in again", support::ErrorKind::sign_in_required);
  return std::move(pair->access_token);
}

Result<SyncStatus> save_sync_session_with_tokens(core::SyncStore& store, SyncTokenStore& tokens, SyncSession session) {
  std::optional<std::string> previous_user;
  // A failed read does not stop the save; it only means no email is carried over and no earlier
  // user's tokens are removed.
  if (auto state = store.sync_state(); state.ok()) {
    previous_user = state->user_id;
    // The stored email fills a gap only for the same user, so it cannot pass to another account.
    if (!session.account_email && state->user_id == session.user_id) session.account_email = state->account_email;
  }
  auto saved = tokens.save(session.user_id, SyncTokenPair{session.access_token, session.refresh_token});
  if (!saved.ok()) {
    static_cast<void>(tokens.remove(session.user_id));
    QV_CHECK(store.clear_sync_session());
    return store.set_sync_error(std::string(kSecretStoreUnavailablePrefix) + saved.error().full());
  }
  // The previous user's pair goes only after this succeeds; on failure the rows may still name
  // that user.
  auto status = store.save_sync_session(session);
  // The tokens of an account this device no longer signs in with are of no use.
  if (status.ok() && previous_user && *previous_user != session.user_id) {
    static_cast<void>(tokens.remove(*previous_user));
  }
  return status;
}

Result<SyncStatus> refresh_sync_session(core::SyncStore& store, SyncTokenStore& tokens, SyncAuthClient& auth) {
  QV_TRY(const auto state, store.sync_state());
  if (!state.user_id) return make_error("sign in before refreshing Cloud Sync", support::ErrorKind::sign_in_required);
  QV_TRY(auto pair, tokens.load(*state.user_id));
  if (!pair) return make_error("Cloud Sync token missing; sign in again", support::ErrorKind::sign_in_required);
  if (!pair->refresh_token)
    return make_error("Cloud Sync refresh token missing; sign in again", support::ErrorKind::sign_in_required);
  auto refreshed = auth.refresh_session(*pair->refresh_token);
  if (!refreshed.ok()) {
    // Returning before the removal below keeps the refresh token for a later try.
    if (!is_refused_by_auth_service(refreshed.error())) return std::move(refreshed).error();
    static_cast<void>(tokens.remove(*state.user_id));
    QV_CHECK(store.clear_sync_session());
    support::log::warn(support::log::target::kSync, "Cloud Sync sign-in ended: {}{}", kReauthRequiredPrefix,
                       refreshed.error().full());
    return store.set_sync_error(std::string(kSignInExpiredMessage));
  }
  return save_sync_session_with_tokens(store, tokens, std::move(refreshed).value());
}

}  // namespace session

}  // namespace quenvale::sync::services
