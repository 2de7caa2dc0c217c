#pragma once
// The hosted authentication service (Supabase Auth) as Cloud Sync calls it:
// refresh a session, exchange a browser authorization code (PKCE), sign in
// and sign up with e-mail and password. Each call is one POST of JSON to
// "{Supabase URL}/auth/v1/…" on an HTTP client of its own, with the
// configuration's client key as "apikey" and as the bearer token. Nothing is
// retried here, and no failure text ever quotes a token or a password.

#include <optional>
#include <string>
#include <string_view>

#include "core/sync_state.hpp"
#include "support/result.hpp"
#include "sync/services/cloud_config.hpp"
#include "sync/services/session.hpp"

namespace quenvale::sync::services {

struct SupabaseAuthUser {
  std::string id;
  std::optional<std::string> email;
};

// The reply of every call; null counts as absent, other members are ignored.
struct SupabaseAuthResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<SupabaseAuthUser> user;
};

// Fails (without quoting the reply) on text that is not JSON, a duplicate
// member, a wrong type or a user without an id.
support::Result<SupabaseAuthResponse> decode_supabase_auth_response(std::string_view text);

// The session a reply carries; the user id comes from `user.id`, or else from
// the access token's "sub" claim (its signature is not examined).
support::Result<SyncSession> session_from_auth_response(const SupabaseAuthResponse& reply);

// The failure that is an answer of the auth service outside 2xx: "Supabase
// Auth returned {status}: {body}", carrying the status as a value.
support::Error supabase_auth_status_error(int status, std::string_view body);

// The shared POST: the reply body on a 2xx status, else
// supabase_auth_status_error. `redirect_to` is added to the query percent-encoded.
support::Result<std::string> supabase_auth_request(const SyncCloudConfig& config, std::string_view path,
                                                   std::string body,
                                                   std::optional<std::string_view> redirect_to = std::nullopt);

support::Result<SyncSession> supabase_refresh_session(const SyncCloudConfig& config, std::string_view refresh_token);
support::Result<SyncSession> supabase_exchange_auth_code(const SyncCloudConfig& config, std::string_view auth_code,
                                                         std::string_view code_verifier);
// A session without an e-mail in the reply takes the typed one, trimmed.
support::Result<SyncSession> supabase_sign_in_with_password_for_config(const SyncCloudConfig& config,
                                                                       std::string_view email,
                                                                       std::string_view password);
// None when the account was created but its e-mail address must be confirmed
// first; the confirmation link leads to the sync service's "auth-confirmed" page.
support::Result<std::optional<SyncSession>> supabase_sign_up_with_password_for_config(const SyncCloudConfig& config,
                                                                                      std::string_view email,
                                                                                      std::string_view password);

// The refresh a sync run uses after a refused token, bound to one configuration.
class SupabaseSyncAuthClient final : public SyncAuthClient {
 public:
  explicit SupabaseSyncAuthClient(SyncCloudConfig config) : config_(std::move(config)) {}
  support::Result<SyncSession> refresh_session(std::string_view refresh_token) override;

 private:
  SyncCloudConfig config_;
};

}  // namespace quenvale::sync::services
