// Browser sign-in end to end: the commands through the dispatcher, the real
// sign-in listener, the loopback auth and sync services, HTTP requests of our
// own standing in for the browser, and the tokens read back with secret-tool
// from a real Secret Service.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "command_handlers/browser_auth_listener.hpp"
#include "command_handlers/command_fixture.hpp"
#include "command_handlers/sync_auth_commands.hpp"
#include "fakes/auth_service.hpp"
#include "fakes/sync_service.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/url_encoding.hpp"
#include "sync/services/run_coordinator.hpp"
#include "sync/services/session.hpp"
#include "sync/services/supabase_auth.hpp"
#include "tools/secret_tool.hpp"

namespace quenvale::command_handlers {
namespace {

namespace http = support::http;
namespace svc = sync::services;
using test_support::LoopbackAuthService;
using test_support::secret_tool_lookup;

// All of these are cleared before and after each test, so a value from the developer's shell or an
// earlier test cannot change the configuration. The last one is cleared but not set by the
// fixture.
constexpr const char* kEnv[] = {"QUENVALE_SYNC_API_BASE_URL", "QUENVALE_SUPABASE_URL",
                                "QUENVALE_SUPABASE_PUBLISHABLE_KEY", "QUENVALE_SUPABASE_ANON_KEY"};
// The spaces make the form-encoded password differ from the plain one, so the log check in
// TearDown has two spellings to look for.
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kSignUpPassword = "pw-123456";

// A missing file reads as empty text.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system browser's part: it keeps the cookie a page sets and sends it back.
class CookieBrowser {
 public:
  http::Response get(const std::string& url) {
    http::Request request;
    request.url = url;
    return send(std::move(request));
  }
  // The body must already be form-encoded; it is sent as given.
  http::Response post_form(const std::string& url, std::string body) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    return send(std::move(request));
  }

 private:
  // A failed request is recorded as a test failure and gives a default response, so the caller's
  // own checks still run. Redirects come back as replies, and the tests fetch the location
  // themselves.
  http::Response send(http::Request request) {
    if (!cookie_.empty()) request.headers.push_back({"Cookie", cookie_});
    const std::string url = request.url;
    auto reply = http::send(request);
    EXPECT_TRUE(reply.ok()) << url << ": " << (reply.ok() ? "" : reply.error().full());
    if (!reply.ok()) return {};
    // Only the name and value go back to the server: "a=b; Path=/" is kept as "a=b". With no
    // semicolon the whole header is kept. There is room for one cookie, and a newer one replaces
    // it.
    if (const auto set = reply->header("set-cookie")) cookie_ = set->substr(0, set->find(';'));
    return std::move(reply).value();
  }
  std::string cookie_;
};

// The page's <h1> and <p>.
std::pair<std::string, std::string> page_heading(const std::string& html) {
  // For "<h1>Hi</h1>" the start is 0, the opening tag takes 4 and the end is 6, which leaves 2
  // characters. A missing opening tag gives empty text. The result is raw HTML, so entities stay
  // escaped.
  auto between = [&](const std::string& open, const std::string& close) {
    const auto start = html.find(open);
    if (start == std::string::npos) return std::string();
    const auto end = html.find(close, start + open.size());
    return html.substr(start + open.size(), end - start - open.size());
  };
  return {between("<h1>", "</h1>"), between("<p>", "</p>")};
}

// Each test gets fresh loopback services, a command state wired for sign-in and sync, and a log
// file. The keyring is the exception: it is shared with the session outside the test, so what a
// test stores there has to be removed again.
class BrowserSignInTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    state_->browser_auth = std::make_shared<BrowserAuthState>();
    state_->sync_runs = std::make_shared<svc::SyncRunCoordinator>();
    // Both services start before their addresses are read into the environment below, and the
    // commands find them only through those variables.
    auth_.start();
    sync_.start();
    auth_.attach_to(sync_);
    user_id_ = auth_.add_user("ada@example.com", kPassword);
    // The code flow posts no credentials, so the hosted page has to be told which account is
    // signing in.
    auth_.set_browser_user("ada@example.com");
    for (const char* name : kEnv) ::unsetenv(name);
    ::setenv("QUENVALE_SYNC_API_BASE_URL", sync_.base_url().c_str(), 1);
    ::setenv("QUENVALE_SUPABASE_URL", auth_.origin().c_str(), 1);
    ::setenv("QUENVALE_SUPABASE_PUBLISHABLE_KEY", auth_.client_key().c_str(), 1);
    // Every line at every level goes to a file the test reads afterwards.
    log_path_ = folder_.path() / "quenvale.log";
    support::log::Config log;
    log.program_level = support::log::Level::trace;
    log.global_level = support::log::Level::trace;
    log.to_stdout = false;
    log.file = log_path_;
    support::log::configure(log);
  }

  // Every test ends with a search of its log for secrets: the issued tokens, the sign-in states
  // and both passwords. A new kind of secret has to be added to this list to be covered.
  void TearDown() override {
    // Lines still buffered would otherwise be missing from the text searched below.
    support::log::flush();
    const std::string logged = file_text(log_path_);
    // An empty log would pass the secret search without proving anything, so a test that called
    // begin() must have logged its sign-in. Tests that did not call it have no states and skip
    // this.
    if (!states_.empty()) {
      EXPECT_NE(logged.find("Cloud Sync browser auth"), std::string::npos) << "the sign-in wrote no log line";
    }
    std::vector<std::string> secrets = auth_.issued_secrets();
    secrets.insert(secrets.end(), states_.begin(), states_.end());
    secrets.emplace_back(kPassword);
    // The browser posts the password in this form, so a logged request body would show it this
    // way.
    secrets.emplace_back(support::form_urlencode(kPassword));
    secrets.emplace_back(kSignUpPassword);
    for (const auto& secret : secrets) {
      EXPECT_EQ(logged.find(secret), std::string::npos) << "the log holds a secret: " << secret;
    }
    // Logging leaves the test's file before the next test configures its own.
    support::log::configure(support::log::Config{});
    for (const char* name : kEnv) ::unsetenv(name);
    // The Secret Service outlives the test. The result is ignored because a test that signed out,
    // or never signed in, has nothing left to remove.
    static_cast<void>(svc::KeyringSyncTokenStore().remove(user_id_));
  }

  // Begins a sign-in; returns the pending one and the address the browser was sent to.
  std::pair<svc::BrowserAuthSession, std::string> begin() {
    // The whole answer is compared with the stored status, so a begin that reported any other
    // field differently would fail here.
    const auto answer = value_of("sync_begin_browser_auth");
    // The stored status with the message of a sign-in in progress.
    auto stored = support::json::parse(state_->store->sync_status()->serialize()).value();
    stored["message"] = std::string(kBrowserSignInPendingMessage);
    EXPECT_EQ(answer, stored);
    auto pending = copy_pending_browser_auth(*state_->browser_auth);
    EXPECT_TRUE(pending.has_value());
    // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
    // empty session goes back.
    if (!pending) return {};
    // Kept for TearDown, which checks that no state reached the log.
    states_.push_back(pending->state);
    const auto opened = host_.opened_urls();
    EXPECT_FALSE(opened.empty());
    // The last address belongs to this begin; earlier ones stay in the list when a test begins
    // twice.
    return {*pending, opened.empty() ? std::string() : opened.back()};
  }

  // Swaps the last part of the callback address, so ".../auth/callback" gives ".../auth/password".
  // The redirect address must end in "/callback", because the cut goes by length and not by a
  // search.
  std::string password_url(const svc::BrowserAuthSession& session) {
    return session.redirect_uri.substr(0, session.redirect_uri.size() - std::string("/callback").size()) + "/password";
  }

  // Reads through secret-tool and not through the program's own token store, so a fault shared by
  // its reading and writing would still show. An account with no record gives empty text.
  std::string stored_tokens() { return secret_tool_lookup(user_id_); }

  // The tokens in the Secret Service are the live ones the auth service handed out.
  void expect_live_tokens_stored() {
    auto pair = svc::decode_sync_token_pair(stored_tokens());
    ASSERT_TRUE(pair.ok()) << "no token record for the account";
    EXPECT_EQ(auth_.user_for_access_token(pair->access_token), user_id_);
    // The refresh token is optional in the record, so its presence is asserted before it is read.
    ASSERT_TRUE(pair->refresh_token);
    EXPECT_TRUE(auth_.refresh_token_live(*pair->refresh_token));
  }

  // Reads the events without clearing them, so counts cover everything since the start or the last
  // take_emitted().
  std::vector<std::string> status_events() {
    std::vector<std::string> out;
    for (const auto& event : host_.emitted()) {
      if (event.name == kSyncStatusChangedEvent) out.push_back(event.payload_json);
    }
    return out;
  }

  CookieBrowser browser_;
  LoopbackAuthService auth_;
  test_support::LoopbackSyncService sync_;
  // Also the account name under which the tokens are stored and looked up in the keyring.
  std::string user_id_;
  std::filesystem::path log_path_;
  // The state of every sign-in begun through begin(), in order.
  std::vector<std::string> states_;
};

TEST_F(BrowserSignInTest, PasswordSignInThroughTheStartPage) {
  const auto [session, url] = begin();
  EXPECT_EQ(url, svc::browser_auth_start_url(session));

  const auto start = browser_.get(url);
  EXPECT_EQ(start.status, 200);
  // The form must post to this listener and carry this sign-in's state, or the password request
  // below would not be tied to the pending session.
  EXPECT_NE(start.body.find(R"(action=")" + password_url(session) + R"(")"), std::string::npos);
  EXPECT_NE(start.body.find(R"(name="state" value=")" + session.state + R"(")"), std::string::npos);

  // The address is already encoded, with %40 for the at sign, while the password is encoded here
  // because of its spaces.
  const auto done = browser_.post_form(
      password_url(session),
      "state=" + session.state + "&mode=login&email=ada%40example.com&password=" + support::form_urlencode(kPassword));
  EXPECT_EQ(page_heading(done.body),
            std::make_pair(std::string("Cloud Sync sign-in complete"), std::string("You can return to Quenvale.")));
  expect_live_tokens_stored();
  const auto status = state_->store->sync_status();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->user_id, user_id_);
  EXPECT_EQ(status->account_email, "ada@example.com");
  const auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same status as the store, so a listener to the event and a later
  // sync_status see the same thing.
  EXPECT_EQ(core::SyncStatus::deserialize(events[0]).value(), status.value());
  // A completed sign-in is no longer pending.
  EXPECT_FALSE(copy_pending_browser_auth(*state_->browser_auth));

  // Signing out takes the tokens out of the Secret Service.
  const auto out = value_of("sync_sign_out");
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_EQ(out["state"], "signed_out");
  EXPECT_EQ(out["userId"], nullptr);
  EXPECT_EQ(stored_tokens(), "");
}

TEST_F(BrowserSignInTest, CodeFlowFollowsTheHostedPageToTheListener) {
  const auto [session, url] = begin();
  // The start page comes first, so that a cookie it sets goes along with the callback.
  EXPECT_EQ(browser_.get(url).status, 200);
  // The hosted start page signs the browser in and sends it to the loopback callback.
  const auto hosted = browser_.get(session.authorize_url);
  ASSERT_EQ(hosted.status, 302);
  const std::string callback = hosted.header("location").value_or("");
  EXPECT_TRUE(callback.starts_with(session.redirect_uri + "?code=")) << callback;

  const auto done = browser_.get(callback);
  EXPECT_EQ(page_heading(done.body).first, "Cloud Sync sign-in complete");
  expect_live_tokens_stored();
  // The last request the auth service saw is the exchange of the code, not a password sign-in.
  EXPECT_EQ(auth_.requests().back().query, "grant_type=pkce");
  EXPECT_EQ(status_events().size(), 1u);
  EXPECT_TRUE(state_->store->sync_status()->signed_in);

  // The stored session is enough for a run: it pushes the local journal with the keyring's token.
  const auto item = value_of("capture_item", R"({"body":"pushed after the browser sign-in","source":"test"})");
  // The command answers while the run is still queued, so the state is "syncing" until the host's
  // tasks have been worked off below.
  EXPECT_EQ(value_of("sync_run_once")["state"], "syncing");
  while (host_.run_tasks() > 0) {
  }
  const auto synced = value_of("sync_status");
  EXPECT_EQ(synced["state"], "synced") << support::json::dump(synced);
  EXPECT_EQ(synced["pendingCount"], 0);
  bool pushed = false;
  for (const auto& event : sync_.events_of(user_id_)) {
    // The id and the text must be in the same event: the id alone would not show that the body was
    // sent.
    pushed = pushed || (event.entity_id == item["id"] &&
                        event.payload.dump().find("pushed after the browser sign-in") != std::string::npos);
  }
  EXPECT_TRUE(pushed) << "the capture is not in the service's log";
}

TEST_F(BrowserSignInTest, SignUpStoresASessionOnlyWhenTheServiceGivesOne) {
  struct Case {
    bool confirm;
    const char* heading;
  };
  // The first case signs in at once. The second creates the account but gives no session until the
  // address is confirmed.
  for (const auto& c : {Case{false, "Cloud Sync sign-in complete"}, Case{true, "Confirm your email"}}) {
    SCOPED_TRACE(c.heading);
    auth_.set_confirm_sign_ups(c.confirm);
    // Drops the events of the case before, so each count starts from zero.
    host_.take_emitted();
    const std::string email = c.confirm ? "later@example.com" : "now@example.com";
    const auto [session, url] = begin();
    EXPECT_EQ(browser_.get(url).status, 200);
    // A plus is a space in a form, so the confirmation arrives as " pw-123456 " with spaces around
    // it and must still match the password.
    const auto done = browser_.post_form(
        password_url(session), "state=" + session.state + "&mode=signup&email=" + support::form_urlencode(email) +
                                   "&password=" + kSignUpPassword + "&password_confirm=+" + kSignUpPassword + "+");
    EXPECT_EQ(page_heading(done.body).first, c.heading);
    const auto new_user = auth_.user_id_of(email);
    ASSERT_TRUE(new_user);
    // The sign-in is over in both cases, even where no session came of it.
    EXPECT_FALSE(copy_pending_browser_auth(*state_->browser_auth));
    if (c.confirm) {
      EXPECT_EQ(secret_tool_lookup(*new_user), "");
      EXPECT_TRUE(status_events().empty());
    } else {
      EXPECT_NE(secret_tool_lookup(*new_user), "");
      EXPECT_EQ(state_->store->sync_status()->user_id, new_user);
      EXPECT_EQ(status_events().size(), 1u);
      // TearDown removes only the fixture user's tokens, so this account's are removed here.
      static_cast<void>(svc::KeyringSyncTokenStore().remove(*new_user));
    }
  }
}

TEST_F(BrowserSignInTest, RefusedCredentialsKeepThePendingSignIn) {
  const auto [session, url] = begin();
  EXPECT_EQ(browser_.get(url).status, 200);
  const auto done = browser_.post_form(password_url(session),
                                       "state=" + session.state + "&mode=login&email=ada%40example.com&password=wrong");
  const auto [heading, message] = page_heading(done.body);
  EXPECT_EQ(heading, "Cloud Sync sign-in failed");
  // The service's reply is shown as text on an HTML page, so its quotes must arrive as entities.
  EXPECT_EQ(message,
            "Supabase Auth returned 400 Bad Request: {&quot;error&quot;:&quot;invalid_grant&quot;,&quot;error_"
            "description&quot;:&quot;Invalid login credentials&quot;}");
  // The session is unchanged, so the same state can be used for another attempt.
  EXPECT_EQ(copy_pending_browser_auth(*state_->browser_auth), session);
  EXPECT_EQ(stored_tokens(), "");
  EXPECT_TRUE(status_events().empty());
}

TEST_F(BrowserSignInTest, ASecondBeginReplacesTheFirst) {
  const auto [first, first_url] = begin();
  const auto [second, second_url] = begin();
  EXPECT_NE(first.state, second.state);
  // Each sign-in has its own listener address as well as its own state.
  EXPECT_NE(first.redirect_uri, second.redirect_uri);
  EXPECT_EQ(copy_pending_browser_auth(*state_->browser_auth), second);
  // The first listener ends (a tab left on its page cannot go on), and the second one serves.
  http::Request probe;
  probe.url = first_url;
  probe.timeouts.connect = std::chrono::seconds(2);
  // Reached before it has looked, it refuses the request and ends then.
  bool first_closed = false;
  // A closed listener shows as a failed send. A try that is still answered must carry the refusal,
  // and three tries leave the listener room to notice the newer sign-in.
  for (int attempt = 0; attempt < 3 && !first_closed; ++attempt) {
    auto reply = http::send(probe);
    first_closed = !reply.ok();
    if (!first_closed) {
      EXPECT_EQ(page_heading(reply->body).second, "Cloud Sync browser sign-in was started again in Quenvale");
    }
  }
  EXPECT_TRUE(first_closed) << "the first listener is still open";
  EXPECT_EQ(browser_.get(second_url).status, 200);
}

TEST_F(BrowserSignInTest, TheCompleteCommandExchangesACode) {
  EXPECT_EQ(error_of("sync_complete_browser_auth", R"({"authState":"s","code":"c"})"),
            "Cloud Sync browser sign-in was not started");
  const auto [session, url] = begin();
  const auto hosted = browser_.get(session.authorize_url);
  const std::string location = hosted.header("location").value_or("");
  // Skips the 5 characters of "code=" and takes the text up to the next ampersand:
  // "?code=abc&state=s" gives "abc".
  const auto code_start = location.find("code=") + 5;
  const std::string code = location.substr(code_start, location.find('&') - code_start);

  struct Case {
    std::string auth_state;
    std::string code;
    std::string error;
  };
  // A wrong state with a good code, then the right state with a blank code. Neither may use up the
  // code or the pending session, because the exchange below needs both.
  for (const auto& c : {Case{"other", code, "Cloud Sync browser auth state mismatch"},
                        Case{session.state, "  ", "Cloud Sync browser auth callback did not include a code"}}) {
    SCOPED_TRACE(c.error);
    support::json::Value args{{"authState", c.auth_state}, {"code", c.code}};
    EXPECT_EQ(error_of("sync_complete_browser_auth", support::json::dump(args)), c.error);
    EXPECT_EQ(copy_pending_browser_auth(*state_->browser_auth), session);
  }
  // Makes the check for no events at the end cover the successful command alone.
  host_.take_emitted();
  support::json::Value args{{"authState", session.state}, {"code", code}};
  const auto status = value_of("sync_complete_browser_auth", support::json::dump(args));
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["userId"], user_id_);
  expect_live_tokens_stored();
  EXPECT_FALSE(copy_pending_browser_auth(*state_->browser_auth));
  EXPECT_TRUE(status_events().empty()) << "the command itself emits nothing";
}

TEST_F(BrowserSignInTest, ASessionRefreshRotatesTheStoredTokensOrEndsWhenRefused) {
  const auto [session, url] = begin();
  browser_.get(url);
  // Fetches the hosted page, then the callback it redirects to, which completes the sign-in by
  // code.
  browser_.get(browser_.get(session.authorize_url).header("location").value_or(""));
  const auto first = svc::decode_sync_token_pair(stored_tokens()).value();
  // The session service is called directly here, so it gets its configuration by hand and not from
  // the environment.
  const svc::SyncCloudConfig config{"local-override", sync_.base_url(), auth_.origin(), auth_.client_key()};
  svc::SupabaseSyncAuthClient client(config);
  svc::KeyringSyncTokenStore tokens;

  auto rotated = svc::session::refresh_sync_session(*state_->store, tokens, client);
  ASSERT_TRUE(rotated.ok()) << rotated.error().full();
  EXPECT_TRUE(rotated->signed_in);
  const auto second = svc::decode_sync_token_pair(stored_tokens()).value();
  EXPECT_NE(second.access_token, first.access_token);
  // Rotation must end the old refresh token as well as store a new one.
  EXPECT_FALSE(auth_.refresh_token_live(*first.refresh_token));
  expect_live_tokens_stored();

  // A server fault keeps everything; a refused token ends the session.
  auth_.force_reply("token", 503, "");
  // A server fault comes back as a failed result, and the pair from the rotation stays in the
  // keyring.
  EXPECT_FALSE(svc::session::refresh_sync_session(*state_->store, tokens, client).ok());
  EXPECT_EQ(svc::decode_sync_token_pair(stored_tokens()).value(), second);
  auth_.revoke_refresh_tokens(user_id_);
  // A refused token is a successful result with a signed-out status, since ending the session is
  // the handled outcome. Callers must look at signed_in and not only at ok().
  auto ended = svc::session::refresh_sync_session(*state_->store, tokens, client);
  ASSERT_TRUE(ended.ok()) << ended.error().full();
  EXPECT_FALSE(ended->signed_in);
  EXPECT_EQ(core::to_string(ended->state), "error");
  EXPECT_EQ(ended->message, "Sign in again: the sign-in has expired");
  EXPECT_EQ(stored_tokens(), "");
}

TEST_F(BrowserSignInTest, BeginNeedsACompleteConfiguration) {
  ::unsetenv("QUENVALE_SUPABASE_URL");
  // One missing variable is enough for a refusal, before a sign-in is pending or a browser is
  // opened.
  EXPECT_EQ(error_of("sync_begin_browser_auth"), "QUENVALE_SUPABASE_URL is required with local Cloud Sync override");
  EXPECT_FALSE(copy_pending_browser_auth(*state_->browser_auth));
  EXPECT_TRUE(host_.opened_urls().empty());
}

// qv-invoke as a script drives it: one request a line on a pipe, the opened
// address taken from its own line, the browser's part done over HTTP, then a
// run with the tokens the sign-in stored.
class QvInvokeProcess {
 public:
  // The child inherits the environment set by the fixture, so it reaches the same loopback
  // services, but it works on the database given here.
  explicit QvInvokeProcess(const std::filesystem::path& database) {
    int in[2];
    int out[2];
    // The original ends close when the child executes qv-invoke, while the copies made by dup2
    // stay open. Otherwise the child would hold the write end of its own input and never see it
    // close, and finish() would wait for ever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The variable is set in the child alone. Only a failed exec gets past the call, and the child
    // then leaves with 127 without running the test program's exit handlers.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::setenv("QUENVALE_DB", database.c_str(), 1);
      ::execl(QV_INVOKE_PATH, QV_INVOKE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has given up its copies of the child's ends, so reading ends when the child
    // exits.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Closes whatever is still open; finish() clears the input stream so that it is not closed
  // twice.
  ~QvInvokeProcess() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
  }
  // A copy would close the same streams a second time.
  QvInvokeProcess(const QvInvokeProcess&) = delete;
  QvInvokeProcess& operator=(const QvInvokeProcess&) = delete;

  // The request's lines up to and including its answer or error.
  std::vector<nlohmann::json> request(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    // Output to a pipe is buffered, so without the flush both sides could wait for each other.
    std::fflush(to_);
    std::vector<nlohmann::json> lines;
    // A line must fit in 65535 characters including its newline, because a longer one would be
    // parsed in pieces.
    char buffer[1 << 16];
    // Also ends when the child closes its output, so the last line is not certain to be an answer.
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      lines.push_back(nlohmann::json::parse(buffer));
      if (lines.back().contains("answer") || lines.back().contains("error")) break;
    }
    return lines;
  }

  // Closes its input and waits: the exit status.
  int finish() {
    // The end of its input is what lets the process finish, so closing has to come before the
    // wait.
    std::fclose(to_);
    to_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A process ended by a signal has no exit status and gives -1, which cannot be mistaken for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST_F(BrowserSignInTest, AScriptSignsInThroughQvInvoke) {
  // Separate from the fixture's store: the script's account and capture exist only in this
  // database, while the keyring is shared.
  const auto database = folder_.path() / "script" / "quenvale.sqlite";
  QvInvokeProcess invoke(database);
  // Captured before signing in, so the first run has something to push.
  invoke.request(R"({"cmd":"capture_item","args":{"body":"from a script","source":"cli"}})");
  const auto begun = invoke.request(R"({"cmd":"sync_begin_browser_auth"})");
  std::string url;
  for (const auto& line : begun) {
    if (line.contains("opened")) url = line["opened"].get<std::string>();
  }
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << nlohmann::json(begun).dump();
  // The state is the last parameter of the address, so everything after the 6 characters of
  // "state=" belongs to it.
  const std::string state = url.substr(url.find("state=") + 6);
  EXPECT_EQ(browser_.get(url).status, 200);
  const auto done = browser_.post_form(
      url.substr(0, url.find("/auth/start")) + "/auth/password",
      "state=" + state + "&mode=login&email=ada%40example.com&password=" + support::form_urlencode(kPassword));
  EXPECT_EQ(page_heading(done.body).first, "Cloud Sync sign-in complete");

  // The listener's status event comes before the next request's answer.
  const auto status = invoke.request(R"({"cmd":"sync_status"})");
  // Two lines at least: the event sent when the sign-in completed, then the answer itself.
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status.front()["event"], kSyncStatusChangedEvent);
  EXPECT_EQ(status.back()["answer"]["signedIn"], true);
  EXPECT_EQ(status.back()["answer"]["userId"], user_id_);
  expect_live_tokens_stored();

  // The run goes on after the answer; it is over before the next request is read.
  EXPECT_EQ(invoke.request(R"({"cmd":"sync_enable"})").back()["answer"]["state"], "syncing");
  const auto synced = invoke.request(R"({"cmd":"sync_status"})").back();
  EXPECT_EQ(synced["answer"]["state"], "synced") << synced.dump();
  EXPECT_EQ(synced["answer"]["enabled"], true);
  EXPECT_EQ(synced["answer"]["pendingCount"], 0);
  bool pushed = false;
  for (const auto& event : sync_.events_of(user_id_)) {
    // The text alone identifies the capture, since its id was not kept from the first request.
    pushed = pushed || event.payload.dump().find("from a script") != std::string::npos;
  }
  EXPECT_TRUE(pushed);
  EXPECT_EQ(invoke.request(R"({"cmd":"sync_sign_out"})").back()["answer"]["signedIn"], false);
  // A clean exit after the input closes also shows that the exec succeeded.
  EXPECT_EQ(invoke.finish(), 0);
  // The sign-out in the other process must have cleared the shared keyring, and not just its own
  // status.
  EXPECT_EQ(stored_tokens(), "");
}

}  // namespace
}  // namespace quenvale::command_handlers
