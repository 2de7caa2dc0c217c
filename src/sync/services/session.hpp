#pragma once
// The two halves of a signed-in account tied together: the public half in
// sync_state, the tokens in the credential store. Tokens are always written
// before the rows, so a status that shows "signed in" has tokens behind it.

#include <string>

#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"
#include "sync/services/token_store.hpp"

namespace quenvale::sync::services {

using core::SyncSession;
using core::SyncStatus;

// The log line of a refused refresh carries this prefix and the whole chain;
// the status says it in words.
inline constexpr std::string_view kReauthRequiredPrefix = "reauth_required: ";
inline constexpr std::string_view kSignInExpiredMessage = "Sign in again: the sign-in has expired";
// A sign-in the keyring could not keep is told in words first; the cause follows.
inline constexpr std::string_view kSecretStoreUnavailablePrefix =
    "Signed out: this system has no usable keyring to keep the sign-in in: ";
// The browser's page for a sign-in the service granted and this device could not keep.
inline constexpr std::string_view kSignInNotFinishedTitle = "Cloud Sync sign-in could not be finished";
inline constexpr std::string_view kSecretStoreUnavailableBrowserText =
    "This device has no usable keyring to keep the sign-in in, so Quenvale is still signed out. Start or unlock "
    "the desktop's keyring (GNOME Keyring), then sign in again from Quenvale.";

// The hosted authentication service as a refresh sees it.
class SyncAuthClient {
 public:
  virtual ~SyncAuthClient() = default;
  virtual support::Result<SyncSession> refresh_session(std::string_view refresh_token) = 0;
};

// True when some text of the chain, outermost or cause, holds "sync_unauthorized".
bool is_sync_unauthorized(const support::Error& error);

namespace session {

support::Result<std::string> sync_access_token_for_state(core::SyncStore& store, SyncTokenStore& tokens);

// Stores a new session: tokens first, then the rows. When the tokens cannot
// be stored the session ends with a kSecretStoreUnavailablePrefix error status.
support::Result<SyncStatus> save_sync_session_with_tokens(core::SyncStore& store, SyncTokenStore& tokens,
                                                          SyncSession session);

// Trades the stored refresh token for a new session. When the auth service
// refuses the token the session ends with the sign-in-expired error status
// (a success of this call; the refusal is logged); a network failure or a server fault leaves the
// tokens and rows as they were and is returned as the error.
support::Result<SyncStatus> refresh_sync_session(core::SyncStore& store, SyncTokenStore& tokens, SyncAuthClient& auth);

}  // namespace session

// A refresh failure in which the auth service refused the token: an answer
// with status 400, 401, 403 or 422, whatever its text.
bool is_refused_by_auth_service(const support::Error& error);

}  // namespace quenvale::sync::services
