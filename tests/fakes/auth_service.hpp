#pragma once
// The project's own stand-in for the hosted authentication service (the
// Supabase Auth calls Cloud Sync makes), on 127.0.0.1, for tests and for
// trying the sign-in by hand:
//
//   POST /auth/v1/token?grant_type=password      {"email","password"}
//   POST /auth/v1/token?grant_type=refresh_token {"refresh_token"}  rotating: the old token is revoked
//   POST /auth/v1/token?grant_type=pkce          {"auth_code","code_verifier"}  single-use code, S256 checked
//   POST /auth/v1/signup?redirect_to=…           {"email","password"}  a session, or (confirming mode) none
//
// Every call needs "apikey" and "Authorization: Bearer" both equal to the
// client key (else 401 {"message":"Invalid API key"}) and a JSON body.
// Access tokens are JWT-shaped with the user id as "sub"; refused
// credentials get 400 {"error":"invalid_grant",…}.
//
// It also provides the sync service's two hosted sign-in pages (served by a
// LoopbackSyncService it is attached to): "auth-browser-start" signs in the
// browser user and redirects to the loopback callback with a fresh code and
// the state; "auth-confirmed" is a static page.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/sync_service.hpp"

namespace quenvale::test_support {

class LoopbackAuthService {
 public:
  struct Options {
    std::string client_key = "sb_publishable_loopback-test-key";
    // 0: a port the system picks.
    int port = 0;
  };

  // How a session reply is written, to probe the client's reading of it.
  enum class SessionShape {
    full,
    without_user,      // no "user" member: the id comes from the token's "sub"
    null_user,         // "user": null
    blank_padded_sub,  // no user, "sub" with blanks around it
    padded_payload,    // no user, the token's payload segment ends in "="
    without_email,     // a user without "email"
    without_refresh_token,
    without_access_token,
  };

  struct LoggedRequest {
    std::string path;   // "/auth/v1/token"
    std::string query;  // the raw query text, "grant_type=password"
    std::string apikey;
    std::string authorization;
    std::string body;
    int status = 0;
  };

  LoopbackAuthService();
  explicit LoopbackAuthService(Options options);
  ~LoopbackAuthService();
  LoopbackAuthService(const LoopbackAuthService&) = delete;
  LoopbackAuthService& operator=(const LoopbackAuthService&) = delete;

  void start();
  void stop();
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT": the Supabase URL to configure.
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] const std::string& client_key() const;

  // ---- Accounts
  // Creates a confirmed (or unconfirmed) account; returns its user id.
  std::string add_user(const std::string& email, const std::string& password, bool confirmed = true);
  [[nodiscard]] std::optional<std::string> user_id_of(const std::string& email) const;
  // Sign-ups then wait for an e-mail confirmation (no session in the reply).
  void set_confirm_sign_ups(bool on);
  // The account "auth-browser-start" signs in.
  void set_browser_user(const std::string& email);

  // ---- Tokens
  // The user of a live access token.
  [[nodiscard]] std::optional<std::string> user_for_access_token(std::string_view token) const;
  // The user's access tokens stop being live: the next sync call gets 401.
  void expire_access_tokens(const std::string& user_id);
  // The user's refresh tokens are revoked: the next refresh gets 400.
  void revoke_refresh_tokens(const std::string& user_id);
  [[nodiscard]] bool refresh_token_live(std::string_view token) const;
  // Every access token, refresh token and authorization code ever handed out.
  [[nodiscard]] std::vector<std::string> issued_secrets() const;

  // ---- Fault hooks
  void set_session_shape(SessionShape shape);
  // The next `times` calls to the path ("token" or "signup") get this reply and change nothing.
  void force_reply(const std::string& path, int status, std::string body, int times = 1);

  [[nodiscard]] std::vector<LoggedRequest> requests() const;

  // Lets the sync service check bearer tokens against this service and serve
  // the hosted sign-in pages. The sync service must not outlive this one.
  void attach_to(LoopbackSyncService& sync);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::test_support
