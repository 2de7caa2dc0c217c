// The hosted authentication client against the project's loopback auth service.

#include "sync/services/supabase_auth.hpp"

#include <gtest/gtest.h>

#include "fakes/auth_service.hpp"
#include "support/http.hpp"
#include "sync/services/browser_auth.hpp"

namespace quenvale::sync::services {
namespace {

using test_support::LoopbackAuthService;
using Shape = LoopbackAuthService::SessionShape;

// Each test calls the client over real HTTP against a service on loopback, then checks both the
// session it returns and the requests the service recorded. Google Test builds a new fixture for
// each test, so users, tokens and recorded requests never carry over between tests. Within one
// test they do: a session shape or confirmation setting stays in force for later calls, so the
// order of steps matters.
class SupabaseAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service starts first because the config below copies its origin and client key.
    auth_.start();
    user_id_ = auth_.add_user("ada@example.com", "correct horse");
    // The sync address points at port 1, away from the auth service, since password sign-in and
    // refresh go to the auth origin. Tests that depend on the sync address overwrite it.
    config_ = SyncCloudConfig{"local-override", "http://127.0.0.1:1/functions/v1", auth_.origin(), auth_.client_key()};
  }

  LoopbackAuthService auth_;
  std::string user_id_;
  SyncCloudConfig config_;
};

TEST_F(SupabaseAuthTest, PasswordSignInSendsTheCallAndReadsTheSession) {
  // The two extra slashes must vanish when the path is joined; plain concatenation would request
  // "///auth/v1/token" and fail the path check below.
  config_.supabase_url += "//";
  auto session = supabase_sign_in_with_password_for_config(config_, "ada@example.com", "correct horse");
  ASSERT_TRUE(session.ok()) << session.error().full();
  // The region is "global" although the config begins with "local-override", so the session does
  // not take it from there.
  EXPECT_EQ(session->region, "global");
  EXPECT_EQ(session->user_id, user_id_);
  EXPECT_EQ(session->account_email, "ada@example.com");
  // The service maps the token back to its user, which proves that the session holds the token it
  // issued and not merely some text.
  EXPECT_EQ(auth_.user_for_access_token(session->access_token), user_id_);
  ASSERT_TRUE(session->refresh_token);
  EXPECT_TRUE(auth_.refresh_token_live(*session->refresh_token));

  // The size is asserted before indexing, and it also proves that one sign-in costs exactly one
  // request.
  const auto sent = auth_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/auth/v1/token");
  EXPECT_EQ(sent[0].query, "grant_type=password");
  EXPECT_EQ(sent[0].apikey, auth_.client_key());
  // No user token exists before sign-in, so the client key goes out twice: as the apikey and as
  // the bearer token.
  EXPECT_EQ(sent[0].authorization, "Bearer " + auth_.client_key());
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","password":"correct horse"})");
}

TEST_F(SupabaseAuthTest, RefusalsAndBrokenRepliesAreNamed) {
  struct Case {
    const char* name;
    std::function<void(LoopbackAuthService&, SyncCloudConfig&)> arrange;
    std::string expected;  // the whole chain, or its start when `prefix`
    // Two rows set this, both about decoding parts of the token. They pin only the start of the
    // chain, so the detail after it may vary.
    bool prefix = false;
  };
  // The rows separate two ways of lacking a user id. A `user` object without `id` is a decoding
  // error, while a reply with no `user` falls through to the token's subject. The token "opaque"
  // has no dots, hence no claims to read, and ends in the missing-user-id message instead of a
  // decoding error.
  const std::vector<Case> cases = {
      {"wrong password", [](auto&, auto&) {},
       R"(Supabase Auth returned 400 Bad Request: {"error":"invalid_grant","error_description":"Invalid login credentials"})"},
      {"wrong client key", [](auto&, auto& c) { c.client_key = "other"; },
       R"(Supabase Auth returned 401 Unauthorized: {"message":"Invalid API key"})"},
      {"server fault with an empty body", [](auto& a, auto&) { a.force_reply("token", 503, ""); },
       "Supabase Auth returned 503 Service Unavailable: "},
      {"reply that is not JSON", [](auto& a, auto&) { a.force_reply("token", 200, "not json"); },
       "decode Supabase Auth response: the reply is not valid JSON"},
      {"user without id",
       [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":"t","user":{"email":"x"}})"); },
       "decode Supabase Auth response: missing field `id` in `user`"},
      {"duplicate member",
       [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":"secret-1","access_token":"secret-2"})"); },
       "decode Supabase Auth response: duplicate field `access_token`"},
      {"token of the wrong type", [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":7})"); },
       "decode Supabase Auth response: `access_token` is not a text"},
      {"no session", [](auto& a, auto&) { a.set_session_shape(Shape::without_access_token); },
       "Supabase Auth did not return a session; confirm email before signing in"},
      {"padded token payload", [](auto& a, auto&) { a.set_session_shape(Shape::padded_payload); },
       "decode Supabase Auth access token payload", true},
      {"token without a user id", [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":"opaque"})"); },
       "Supabase Auth response did not include a user id"},
      {"claims that are not JSON",
       [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":"e30.bm90IGpzb24.sig"})"); },
       "decode Supabase Auth access token claims", true},
      {"blank sub claim",
       // {"sub":"  "}
       [](auto& a, auto&) { a.force_reply("token", 200, R"({"access_token":"e30.eyJzdWIiOiIgICJ9.sig"})"); },
       "Supabase Auth response did not include a user id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row keeps a forced reply or session shape from leaking into the next
    // one.
    LoopbackAuthService auth;
    auth.start();
    auth.add_user("ada@example.com", "correct horse");
    SyncCloudConfig config{"local-override", "http://127.0.0.1:1/functions/v1", auth.origin(), auth.client_key()};
    // This runs after the config is built so that a row can overwrite its fields, as the wrong
    // client key does.
    c.arrange(auth, config);
    // The row's name selects the password, so renaming "wrong password" would make that row sign
    // in successfully and fail. The std::string makes this a comparison of text, not of pointers.
    const std::string password = c.name == std::string("wrong password") ? "wrong" : "correct horse";
    auto session = supabase_sign_in_with_password_for_config(config, "ada@example.com", password);
    ASSERT_FALSE(session.ok());
    if (c.prefix) {
      EXPECT_TRUE(session.error().full().starts_with(c.expected)) << session.error().full();
    } else {
      EXPECT_EQ(session.error().full(), c.expected);
    }
    // No failure text quotes a token or the password.
    EXPECT_EQ(session.error().full().find("secret-"), std::string::npos);
    EXPECT_EQ(session.error().full().find("correct horse"), std::string::npos);
  }
}

TEST_F(SupabaseAuthTest, SessionsWithoutAUserTakeTheTokenSubject) {
  struct Case {
    Shape shape;
    std::optional<std::string> email;  // after a password sign-in
  };
  for (const auto& c :
       {Case{Shape::without_user, "ada@example.com"}, Case{Shape::null_user, "ada@example.com"},
        Case{Shape::blank_padded_sub, "ada@example.com"}, Case{Shape::without_email, "ada@example.com"}}) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    // The shape holds for both calls below, so the sign-in and the refresh are tested against the
    // same kind of reply.
    auth_.set_session_shape(c.shape);
    // The typed address is trimmed when the reply has none.
    auto signed_in = supabase_sign_in_with_password_for_config(config_, "ada@example.com", "correct horse");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().full();
    EXPECT_EQ(signed_in->user_id, user_id_);
    EXPECT_EQ(signed_in->account_email, c.email);
    // A refresh takes the e-mail from the reply alone.
    auto refreshed = supabase_refresh_session(config_, *signed_in->refresh_token);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().full();
    EXPECT_EQ(refreshed->user_id, user_id_);
    // The refresh call receives only a token, so it has no typed address to fall back on. A caller
    // that wants to keep the address must carry it over from the earlier session.
    EXPECT_EQ(refreshed->account_email, std::nullopt);
  }
}

TEST_F(SupabaseAuthTest, TheTypedAddressIsTrimmedWhenTheReplyHasNone) {
  // The account is registered with the same surrounding spaces that are typed below, so the two
  // match as they stand. Only the address reported in the session is checked for trimming.
  auth_.add_user(" bob@example.com ", "pw-bob-1");
  auth_.set_session_shape(Shape::without_email);
  auto session = supabase_sign_in_with_password_for_config(config_, " bob@example.com ", "pw-bob-1");
  ASSERT_TRUE(session.ok()) << session.error().full();
  EXPECT_EQ(session->account_email, "bob@example.com");
}

TEST_F(SupabaseAuthTest, RefreshRotatesAndTheOldTokenIsRefused) {
  auto first = supabase_sign_in_with_password_for_config(config_, "ada@example.com", "correct horse");
  ASSERT_TRUE(first.ok());
  SupabaseSyncAuthClient client(config_);
  auto second = client.refresh_session(*first->refresh_token);
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_NE(second->access_token, first->access_token);
  EXPECT_NE(second->refresh_token, first->refresh_token);
  // A refresh token works once: after a successful refresh the caller must keep the new one,
  // because the old one is already dead.
  EXPECT_FALSE(auth_.refresh_token_live(*first->refresh_token));
  EXPECT_EQ(auth_.requests().back().body, R"({"refresh_token":")" + *first->refresh_token + R"("})");

  auto again = client.refresh_session(*first->refresh_token);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().full().starts_with("Supabase Auth returned 400 Bad Request: ")) << again.error().full();
  // A 400 reply counts as a refusal by the service, unlike the failed connection in the last test
  // of this file.
  EXPECT_TRUE(is_refused_by_auth_service(again.error()));

  auth_.set_session_shape(Shape::without_refresh_token);
  auto last = client.refresh_session(*second->refresh_token);
  ASSERT_TRUE(last.ok());
  // When the reply carries no refresh token the field stays empty; the token just used is not
  // copied into the new session.
  EXPECT_EQ(last->refresh_token, std::nullopt);
}

TEST_F(SupabaseAuthTest, SignUpGivesASessionOrWaitsForTheConfirmation) {
  config_.sync_api_base_url = "http://127.0.0.1:8787/functions/v1/";
  auto immediate = supabase_sign_up_with_password_for_config(config_, "new@example.com", "long enough");
  ASSERT_TRUE(immediate.ok()) << immediate.error().full();
  // The result has two layers: the outer one tells whether the call succeeded, the inner optional
  // whether a session came with it. Success with an empty optional means that the address still
  // awaits confirmation.
  ASSERT_TRUE(immediate.value());
  EXPECT_EQ(immediate.value()->user_id, auth_.user_id_of("new@example.com"));
  EXPECT_EQ(immediate.value()->account_email, "new@example.com");
  const auto sent = auth_.requests().back();
  EXPECT_EQ(sent.path, "/auth/v1/signup");
  // The redirect target is the sync base without its trailing slash, plus "/auth-confirmed",
  // percent-encoded as one query value: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(sent.query, "redirect_to=http%3A%2F%2F127.0.0.1%3A8787%2Ffunctions%2Fv1%2Fauth-confirmed");
  EXPECT_EQ(sent.body, R"({"email":"new@example.com","password":"long enough"})");

  auth_.set_confirm_sign_ups(true);
  auto waiting = supabase_sign_up_with_password_for_config(config_, "later@example.com", "long enough");
  ASSERT_TRUE(waiting.ok()) << waiting.error().full();
  EXPECT_FALSE(waiting.value());
  // Until the address is confirmed, signing in is refused.
  EXPECT_FALSE(supabase_sign_in_with_password_for_config(config_, "later@example.com", "long enough").ok());

  // The unconfirmed sign-up above already holds this address, so a second attempt is an error and
  // not another empty result.
  auto taken = supabase_sign_up_with_password_for_config(config_, "later@example.com", "long enough");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().full().starts_with("Supabase Auth returned 422 Unprocessable Entity: "));
}

TEST_F(SupabaseAuthTest, CodeExchangeNeedsTheVerifierOfTheChallenge) {
  test_support::LoopbackSyncService sync;
  sync.start();
  auth_.attach_to(sync);
  auth_.set_browser_user("ada@example.com");
  config_.sync_api_base_url = sync.base_url();
  const std::string verifier = "0123456789abcdef0123456789abcdef-verifier";
  auto start =
      build_sync_browser_auth_start(config_.sync_api_base_url, "state-1", verifier, "http://127.0.0.1:9/auth/callback");
  ASSERT_TRUE(start.ok());
  // The hosted page answers with a redirect to the loopback callback.
  auto code_for = [&]() -> std::string {
    support::http::Request request;
    request.url = start->authorize_url;
    auto reply = support::http::send(request);
    // Google Test's ASSERT macros need a function returning void, so this lambda, which returns a
    // string, uses EXPECT.
    EXPECT_TRUE(reply.ok());
    // The 302 itself must come back, since the code is read from its location header; the callback
    // address is never visited.
    EXPECT_EQ(reply->status, 302);
    const std::string location = reply->header("location").value_or("");
    const std::string prefix = "http://127.0.0.1:9/auth/callback?code=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    EXPECT_TRUE(location.ends_with("&state=state-1")) << location;
    // The code lies between the prefix and the first "&". The prefix has 38 characters, so for the
    // code "abc" the "&" sits at index 41 and 41 - 38 gives a length of 3.
    return location.substr(prefix.size(), location.find('&') - prefix.size());
  };

  const std::string code = code_for();
  auto session = supabase_exchange_auth_code(config_, code, verifier);
  ASSERT_TRUE(session.ok()) << session.error().full();
  EXPECT_EQ(session->user_id, user_id_);
  EXPECT_EQ(session->account_email, "ada@example.com");
  EXPECT_EQ(auth_.requests().back().query, "grant_type=pkce");
  EXPECT_EQ(auth_.requests().back().body, R"({"auth_code":")" + code + R"(","code_verifier":")" + verifier + R"("})");
  // The sync service takes the new access token.
  EXPECT_EQ(auth_.user_for_access_token(session->access_token), user_id_);

  EXPECT_FALSE(supabase_exchange_auth_code(config_, code, verifier).ok()) << "a code is good once";
  // A new code is fetched here because the first is spent; reusing it would fail for that reason
  // and prove nothing about the verifier.
  EXPECT_FALSE(supabase_exchange_auth_code(config_, code_for(), verifier + "x").ok()) << "another verifier";
}

TEST_F(SupabaseAuthTest, NothingLeavesTheMachineWhenTheCallCannotBeMade) {
  // The line break would split the header in two, so the call must fail before anything is sent;
  // the empty request list below confirms it.
  config_.client_key = "key\nX-Injected: 1";
  auto injected = supabase_refresh_session(config_, "r");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().outermost(), "call Supabase Auth");
  EXPECT_TRUE(auth_.requests().empty());

  // The refresh needs no sync address, so that field may be empty. Nothing is expected to listen
  // on port 1, which yields the refused connection.
  const SyncCloudConfig closed{"local-override", "", "http://127.0.0.1:1", "key"};
  auto refused = supabase_refresh_session(closed, "r");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "call Supabase Auth: error trying to connect: connection refused");
  // A failed connection says nothing about the token, so it must not be classed with the service's
  // own refusals.
  EXPECT_FALSE(is_refused_by_auth_service(refused.error()));
}

}  // namespace
}  // namespace quenvale::sync::services
