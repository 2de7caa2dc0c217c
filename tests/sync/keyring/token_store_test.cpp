// The token store and the session operations on a real Secret Service
// (gnome-keyring on a private session bus, see tools/with_secret_service.sh).

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "sync/services/session.hpp"
#include "sync/services/supabase_auth.hpp"
#include "temp_dir.hpp"
#include "tools/secret_tool.hpp"

namespace quenvale::sync::services {
namespace {

using support::make_error;
using test_support::secret_tool_lookup;

// Reads the file as raw bytes. One that cannot be opened yields an empty string, because the
// stream iterator then starts at its end.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers a refresh with whatever the test put in `reply` and records the refresh token it was
// given. A test can so choose the outcome and also check which stored token was sent.
class FakeAuth final : public SyncAuthClient {
 public:
  support::Result<SyncSession> refresh_session(std::string_view refresh_token) override {
    seen.emplace_back(refresh_token);
    return reply;
  }
  // Starts as an error, so a test that sets no reply sees a failed refresh, not an empty session.
  support::Result<SyncSession> reply = make_error("unset");
  std::vector<std::string> seen;
};

// The database lives in a directory of the test's own, but the keyring is shared by whatever runs
// on the same bus. The random account name keeps the entries of different tests apart.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::QuenvaleStore::open_at(dir_.path() / "quenvale.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    account_ = "user-" + support::random_alnum(8);
  }
  // The result is dropped because a test may have removed the entry already. Only the current
  // value of account_ is cleaned up.
  void TearDown() override { static_cast<void>(tokens_.remove(account_)); }

  // The parameters run access, refresh, e-mail, while SyncSession takes the e-mail before the
  // refresh token. Both are optional strings, so swapping them would still compile.
  SyncSession session(std::string access, std::optional<std::string> refresh, std::optional<std::string> email) {
    return SyncSession{"global", account_, std::move(access), std::move(email), std::move(refresh)};
  }

  // Declared before store_ and therefore destroyed after it: the store handle goes first, while
  // the directory object still exists.
  test_support::TempDir dir_;
  core::StoreHandle store_;
  KeyringSyncTokenStore tokens_;
  std::string account_;
};

TEST_F(SessionTest, TokensRoundTripThroughTheKeyring) {
  // An account without an entry is no error: load succeeds with an empty optional, and remove
  // succeeds too.
  auto missing = tokens_.load(account_);
  ASSERT_TRUE(missing.ok()) << missing.error().full();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(tokens_.remove(account_).ok());

  ASSERT_TRUE(tokens_.save(account_, SyncTokenPair{"access-1", std::nullopt}).ok());
  // Looks the entry up without going through tokens_, which pins the stored text itself. A missing
  // refresh token is written as an explicit null, not left out.
  EXPECT_EQ(secret_tool_lookup(account_), R"({"accessToken":"access-1","refreshToken":null})");
  // Saving again under the same account replaces the entry: the load and the lookup below see only
  // the second pair.
  ASSERT_TRUE(tokens_.save(account_, SyncTokenPair{"access-2", "refresh-2"}).ok());
  auto loaded = tokens_.load(account_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->value(), (SyncTokenPair{"access-2", "refresh-2"}));
  EXPECT_EQ(secret_tool_lookup(account_), R"({"accessToken":"access-2","refreshToken":"refresh-2"})");

  ASSERT_TRUE(tokens_.remove(account_).ok());
  // The lookup gives an empty string when the account has no entry; other tests rely on this as
  // well.
  EXPECT_EQ(secret_tool_lookup(account_), "");
}

TEST_F(SessionTest, ASavedSessionHasTokensBehindIt) {
  auto saved = session::save_sync_session_with_tokens(*store_, tokens_, session("a1", "r1", " a@b.c "));
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_TRUE(saved->signed_in);
  EXPECT_EQ(session::sync_access_token_for_state(*store_, tokens_).value(), "a1");

  // A refresh rotates both tokens; a reply without e-mail keeps the stored one.
  FakeAuth auth;
  auth.reply = session("a2", "r2", std::nullopt);
  auto refreshed = session::refresh_sync_session(*store_, tokens_, auth);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().full();
  // The token sent is the one saved at sign-in, read back from the keyring; "r2" exists only in
  // the reply.
  EXPECT_EQ(auth.seen, std::vector<std::string>{"r1"});
  EXPECT_EQ(refreshed->account_email, "a@b.c");
  EXPECT_EQ(secret_tool_lookup(account_), R"({"accessToken":"a2","refreshToken":"r2"})");

  // A reply without a refresh token stores none; the next refresh then asks to sign in.
  auth.reply = session("a3", std::nullopt, std::nullopt);
  // This refresh still has "r2" to send. Its reply carries no refresh token, so the call after it
  // finds none and fails, while the status stays signed in.
  ASSERT_TRUE(session::refresh_sync_session(*store_, tokens_, auth).ok());
  auto again = session::refresh_sync_session(*store_, tokens_, auth);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "Cloud Sync refresh token missing; sign in again");
  EXPECT_TRUE(store_->sync_status()->signed_in);

  // Deletes the tokens behind the session's back. The database still says signed in, so the access
  // token lookup has to report the gap itself.
  ASSERT_TRUE(tokens_.remove(account_).ok());
  EXPECT_EQ(session::sync_access_token_for_state(*store_, tokens_).error().full(),
            "Cloud Sync token missing; sign in again");
}

TEST_F(SessionTest, OnlyARefusedRefreshEndsTheSession) {
  // The status decides, never the words: a text that reads like a refusal
  // without being an answer leaves the session, an answer in other words ends it.
  struct Case {
    support::Error failure;
    // True for 400, 401, 403 and 422, false for 404, 503 and errors built without an HTTP status.
    // The 403 case is wrapped in context, which must not hide the status; the 422 case has only
    // free text around it.
    bool ends;
  } cases[] = {
      {supabase_auth_status_error(400, R"({"error":"invalid_grant"})"), true},
      {supabase_auth_status_error(401, "{}"), true},
      {supabase_auth_status_error(403, "{}").context("refresh Cloud Sync session"), true},
      {make_error("token refused").with_http_status(422), true},
      {supabase_auth_status_error(503, ""), false},
      {supabase_auth_status_error(404, "{}"), false},
      {make_error("Supabase Auth returned 401 Unauthorized: {}"), false},
      {make_error("error trying to connect: connection refused", support::ErrorKind::unreachable), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.full());
    // Signs in afresh each round, since a case that ends the session removes the tokens and leaves
    // the status in error.
    ASSERT_TRUE(session::save_sync_session_with_tokens(*store_, tokens_, session("a", "r", "e@x.y")).ok());
    FakeAuth auth;
    auth.reply = c.failure;
    auto refreshed = session::refresh_sync_session(*store_, tokens_, auth);
    // An ended session is a successful result with a signed-out status, and its tokens are gone.
    // Other failures come back as errors with their text unchanged, and the tokens stay for a
    // later try.
    if (c.ends) {
      ASSERT_TRUE(refreshed.ok());
      EXPECT_FALSE(refreshed->signed_in);
      EXPECT_EQ(core::to_string(refreshed->state), "error");
      // The refusal's text goes to the log; the status says what to do.
      EXPECT_EQ(refreshed->message, "Sign in again: the sign-in has expired");
      EXPECT_EQ(refreshed->error_kind, core::SyncErrorKind::sign_in);
      EXPECT_EQ(secret_tool_lookup(account_), "");
    } else {
      ASSERT_FALSE(refreshed.ok());
      EXPECT_EQ(refreshed.error().full(), c.failure.full());
      EXPECT_TRUE(store_->sync_status()->signed_in);
      EXPECT_EQ(secret_tool_lookup(account_), R"({"accessToken":"a","refreshToken":"r"})");
    }
  }
}

TEST_F(SessionTest, SigningInAsAnotherUserDropsTheOldTokens) {
  // A copy is needed because session() reads account_, which is about to change. TearDown will
  // then clean up only the second user.
  const std::string first = account_;
  ASSERT_TRUE(session::save_sync_session_with_tokens(*store_, tokens_, session("a", "r", "one@x.y")).ok());
  account_ = "user-" + support::random_alnum(8);
  auto other = session::save_sync_session_with_tokens(*store_, tokens_, session("b", "s", std::nullopt));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->user_id, account_);
  // Unlike a refresh, a sign-in as someone else must not inherit the stored e-mail.
  EXPECT_FALSE(other->account_email.has_value());
  EXPECT_EQ(secret_tool_lookup(first), "");
}

// The marker `sync_unauthorized` counts in any layer of the error and anywhere within its text.
// "401 Unauthorized" alone does not.
TEST(SyncUnauthorized, LooksThroughTheWholeChain) {
  EXPECT_TRUE(is_sync_unauthorized(make_error("sync_unauthorized: sync endpoint x returned 401").context("run")));
  EXPECT_TRUE(is_sync_unauthorized(make_error("x").context("a sync_unauthorized b").context("outer")));
  EXPECT_FALSE(is_sync_unauthorized(make_error("sync endpoint x returned 401 Unauthorized").context("run")));
}

TEST(TokenPair, ReadsOnlyTokenRecordsAndNeverQuotesThem) {
  // Key order does not matter and unknown keys are ignored.
  EXPECT_EQ(decode_sync_token_pair(R"({"x":1,"refreshToken":"r","accessToken":"a"})").value(),
            (SyncTokenPair{"a", "r"}));
  // Refused in turn: no access token, a duplicate key, text that is not JSON, an array, and a
  // token that is not a string.
  for (const std::string text : {R"({"refreshToken":"secret"})", R"({"accessToken":"a","accessToken":"b"})",
                                 R"(secret-bytes)", R"(["secret"])", R"({"accessToken":7})"}) {
    auto pair = decode_sync_token_pair(text);
    ASSERT_FALSE(pair.ok()) << text;
    EXPECT_EQ(pair.error().full().find("secret"), std::string::npos) << pair.error().full();
  }
}

// Run in processes of their own: a locked keyring cannot be unlocked again
// without a prompt, and the service connection outlives a test.
TEST(KeyringUnavailable, LockedStoresNothingAndSaysSo) {
  GError* error = nullptr;
  // The flag makes libsecret load the collections; without it the list fetched below would be
  // empty and nothing would get locked.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  GList* locked = nullptr;
  // The call returns how many collections it locked, so zero passes and only a negative count
  // stops the test.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, &locked, &error), 0);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  test_support::TempDir dir;
  auto store = core::QuenvaleStore::open_at(dir.path() / "quenvale.sqlite").value();
  KeyringSyncTokenStore tokens;
  auto status = session::save_sync_session_with_tokens(
      *store, tokens, SyncSession{"global", "user-locked", "access-secret-token", "a@b.c", "refresh-secret-token"});
  // A keyring that refuses the save is reported through the status, not as a failed result: the
  // call succeeds, signed out and in state error.
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_FALSE(status->signed_in);
  EXPECT_EQ(core::to_string(status->state), "error");
  EXPECT_TRUE(status->message.starts_with(std::string(kSecretStoreUnavailablePrefix) +
                                          "save Cloud Sync token to secret store: "))
      << status->message;
  // Walks the whole directory because SQLite can keep data in side files next to the database.
  // Both tokens end in "secret-token", so one search finds either.
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (file.is_regular_file()) {
      EXPECT_EQ(file_text(file.path()).find("secret-token"), std::string::npos) << file.path();
    }
  }
  EXPECT_EQ(status->message.find("secret-token"), std::string::npos);
}

// Needs a process in which no Secret Service can be reached. Load and save then fail at the same
// first step, so both carry the same outermost context.
TEST(KeyringUnavailable, AbsentServiceIsAClearError) {
  KeyringSyncTokenStore tokens;
  auto loaded = tokens.load("user");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().outermost(), "open operating system credential store");
  auto saved = tokens.save("user", SyncTokenPair{"a", std::nullopt});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().outermost(), "open operating system credential store");
}

}  // namespace
}  // namespace quenvale::sync::services
