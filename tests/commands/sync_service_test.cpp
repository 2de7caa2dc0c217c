/*
 * Exercises the Cloud Sync commands end to end against services on the loopback interface. The
 * fixture gives its tests a store, a token store, a scripted refresh and a sync service; signing
 * in writes the session and its tokens, and a command then reads them, calls the service where
 * needed and answers with a status or an error. The tests compare that answer with the requests
 * the service saw, the tokens left behind and the logged lines. Further devices are further stores
 * opened against the same service, and the last test puts the program's real refresh in place of
 * the script.
 */
#include "commands/application/sync_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/application/backup_service.hpp"
#include "commands/application/sync_status.hpp"
#include "core/store.hpp"
#include "fakes/auth_service.hpp"
#include "fakes/sync_run_fixture.hpp"
#include "sync/services/supabase_auth.hpp"
#include "sync/services/sync_runner/run_loop.hpp"
#include "temp_dir.hpp"

namespace quenvale::commands::application::sync_service {
namespace {

using core::SyncSession;
using sync::services::SyncTokenPair;
using test_support::LoopbackRefresh;
using test_support::LoopbackSyncService;
using test_support::MemoryTokenStore;

constexpr const char* kUser = "user_a";

// Turns each log call into one line of text in call order: the kind of event, the command, then
// the resulting state or the error. A command that ends normally or with an error is expected to
// leave two lines, its start and its outcome.
class RecordingLogger final : public sync_logging::SyncCommandLogger {
 public:
  void started(std::string_view command) const override { lines.push_back("started " + std::string(command)); }
  void succeeded(std::string_view command, const SyncStatus& status) const override {
    lines.push_back("succeeded " + std::string(command) + " " + std::string(core::to_string(status.state)));
  }
  void failed(std::string_view command, std::string_view error) const override {
    lines.push_back("failed " + std::string(command) + " " + std::string(error));
  }
  // Mutable because the logger interface declares its methods const.
  mutable std::vector<std::string> lines;
};

// One device against its own loopback service.
struct World {
  // The service is started before the run services are built from it. A failed open is reported
  // with EXPECT, since ASSERT returns from its function and cannot be used in a constructor; the
  // store then stays empty and reset() stops on it.
  World() {
    service.start();
    auto opened = core::QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
    EXPECT_TRUE(opened.ok()) << opened.error().full();
    if (opened.ok()) store = std::move(opened).value();
    services = test_support::loopback_sync_run_services(service, kUser, tokens, refresh,
                                                        &sync::services::sync_runner::run_sync_once);
  }

  // Members are destroyed in reverse order, so the run services and this store handle go before
  // the folder and the loopback service they use.
  LoopbackSyncService service;
  test_support::TempDir dir;
  core::StoreHandle store;
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<LoopbackRefresh::Script> refresh = std::make_shared<LoopbackRefresh::Script>();
  std::shared_ptr<SyncRunServices> services;
};

class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Replaces the whole device and its service, so a table test can start each case without tokens,
  // requests or log lines from the last one. The shortcuts below point into the new world
  // afterwards; a pointer or reference taken before the call must not be used after it.
  void reset() {
    world_.reset();
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->store);
    store_ = world_->store;
    tokens_ = world_->tokens;
    refresh_ = world_->refresh;
    services_ = world_->services;
    logger_.lines.clear();
  }

  // Saves a session in the store and its tokens in the token store. With live set to false the
  // service is not told of the access token, so it refuses the first request made with it, which
  // is how the refresh tests begin.
  void sign_in(const std::string& access = "access-1", std::optional<std::string> refresh = "refresh-1",
               bool live = true) {
    if (live) world_->service.add_token(access, kUser);
    SyncSession session;
    session.user_id = kUser;
    session.access_token = access;
    session.refresh_token = std::move(refresh);
    session.account_email = "a@example.com";
    auto saved = sync::services::session::save_sync_session_with_tokens(*store_, *tokens_, session);
    ASSERT_TRUE(saved.ok()) << saved.error().full();
  }

  // The authorization header of each bootstrap request, in order. A run in these tests makes one
  // such request, so the length of the list counts the runs and its entries show which token each
  // one used.
  std::vector<std::string> bootstrap_tokens() const {
    std::vector<std::string> out;
    for (const auto& request : world_->service.requests_to("sync-bootstrap")) out.push_back(request.authorization);
    return out;
  }

  std::unique_ptr<World> world_;
  core::StoreHandle store_;
  std::shared_ptr<MemoryTokenStore> tokens_;
  std::shared_ptr<LoopbackRefresh::Script> refresh_;
  std::shared_ptr<SyncRunServices> services_;
  RecordingLogger logger_;
};

TEST_F(SyncServiceTest, ARunNeedsASignInAConfigurationAndTokens) {
  // The services are fully configured here, so the missing session alone decides the answer.
  auto signed_out = run_sync_with_session(*store_, *services_);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().full(), "sign in before running Cloud Sync");

  sign_in();
  // Works on a copy, so the fixture's services keep their configuration for the last step. An
  // empty optional is a successful answer meaning not configured, which differs from the error
  // used further down.
  auto unconfigured = *services_;
  unconfigured.cloud_config = [] {
    return support::Result<std::optional<sync::services::SyncCloudConfig>>(std::nullopt);
  };
  auto no_config = run_sync_with_session(*store_, unconfigured);
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error().full(), "Cloud Sync is not configured for this build or profile");

  // A configuration that cannot resolve answers its whole chain.
  auto broken = *services_;
  broken.cloud_config = [] {
    return support::Result<std::optional<sync::services::SyncCloudConfig>>(
        support::make_error("bad url").context("resolve Cloud Sync configuration"));
  };
  auto bad_config = run_sync_with_session(*store_, broken);
  ASSERT_FALSE(bad_config.ok());
  EXPECT_EQ(bad_config.error().full(), "resolve Cloud Sync configuration: bad url");

  // Takes the tokens away behind the store's back: the row still says signed in, so the run gets
  // past that check and fails on the tokens.
  ASSERT_TRUE(tokens_->remove(kUser).ok());
  auto no_tokens = run_sync_with_session(*store_, *services_);
  ASSERT_FALSE(no_tokens.ok());
  EXPECT_EQ(no_tokens.error().full(), "Cloud Sync token missing; sign in again");
  // None of the four refusals reached the service; each was decided locally.
  EXPECT_TRUE(world_->service.requests().empty());
}

TEST_F(SyncServiceTest, ARunWithALiveTokenSyncsWithoutARefresh) {
  sign_in();
  auto ran = sync_run_once_command(*store_, *services_, logger_);
  ASSERT_TRUE(ran.ok()) << ran.error().full();
  EXPECT_TRUE(ran->enabled);
  EXPECT_EQ(ran->vault_id, world_->service.vault_of(kUser));
  // One entry means one run, and it carried the stored token.
  EXPECT_EQ(bootstrap_tokens(), std::vector<std::string>{"Bearer access-1"});
  EXPECT_TRUE(refresh_->refresh_tokens_seen.empty());
  EXPECT_EQ(logger_.lines, (std::vector<std::string>{"started sync_run_once", "succeeded sync_run_once synced"}));
}

// A refused token: one refresh, one more run, never more.
TEST_F(SyncServiceTest, ARefusedTokenIsRefreshedOnceAndTheRunRepeatedOnce) {
  struct Case {
    const char* name;
    // An empty value lets the refresh succeed; otherwise this error is what the refresh answers.
    std::optional<support::Error> refresh_failure;
    // Whether the service takes the token a successful refresh hands out. When it does not, the
    // repeated run is refused as well.
    bool refreshed_token_accepted;
    // Whether the command returns a status. A refused refresh counts as a status, because the
    // ended session is itself the answer, while an unreachable auth service stays an error.
    bool ok;
    // Searched for as a part of the text, so the empty string of the first case matches whatever
    // the message says.
    std::string error_text;  // within the result's error, or within the status message
    std::vector<std::string> bootstraps;
    bool signed_in_after;
    // Empty when the ended session must have removed the pair, the old pair when the refresh could
    // not be tried to its end, and the new pair once a refresh succeeded, even if its token was
    // then refused.
    std::optional<SyncTokenPair> tokens_after;
  } cases[] = {
      {"refresh then success",
       std::nullopt,
       true,
       true,
       "",
       {"Bearer access-old", "Bearer access-refreshed-1"},
       true,
       SyncTokenPair{"access-refreshed-1", "refresh-2"}},
      // The auth service refused the refresh token: the session ends, and that is the answer.
      {"refresh refused",
       sync::services::supabase_auth_status_error(400, R"({"error":"invalid_grant"})"),
       true,
       true,
       "Sign in again: the sign-in has expired",
       {"Bearer access-old"},
       false,
       std::nullopt},
      // Unreachable auth service: the tokens stay for a later try.
      {"refresh offline",
       support::make_error("error trying to connect: connection refused", support::ErrorKind::unreachable)
           .context("call Supabase Auth"),
       true,
       false,
       "call Supabase Auth: error trying to connect",
       {"Bearer access-old"},
       true,
       SyncTokenPair{"access-old", "refresh-1"}},
      // Refused again after the refresh: returned, not retried.
      {"refused twice",
       std::nullopt,
       false,
       false,
       "sync_unauthorized: sync endpoint sync-bootstrap returned 401",
       {"Bearer access-old", "Bearer access-refreshed-1"},
       true,
       SyncTokenPair{"access-refreshed-1", "refresh-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Set after reset(), which puts a new script in place, and before the command that uses it.
    refresh_->failure = c.refresh_failure;
    refresh_->accepted_by_service = c.refreshed_token_accepted;
    sign_in("access-old", "refresh-1", /*live=*/false);

    auto ran = sync_enable_command(*store_, *services_, logger_);
    ASSERT_EQ(ran.ok(), c.ok) << (ran.ok() ? ran->message : ran.error().full());
    const std::string text = ran.ok() ? ran->message : ran.error().full();
    EXPECT_NE(text.find(c.error_text), std::string::npos) << text;
    EXPECT_EQ(bootstrap_tokens(), c.bootstraps);
    // One refresh in all four cases, made with the stored refresh token. A second entry would mean
    // that the repeated run had started a refresh of its own.
    EXPECT_EQ(refresh_->refresh_tokens_seen, std::vector<std::string>{"refresh-1"});
    auto status = store_->sync_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signed_in, c.signed_in_after);
    auto stored = tokens_->load(kUser);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, c.tokens_after);
    ASSERT_EQ(logger_.lines.size(), 2U);
    // Only the first word of the outcome line is compared. It follows the command's result, so the
    // refused refresh logs "succeeded" although the account is signed out afterwards.
    EXPECT_EQ(logger_.lines[1].substr(0, logger_.lines[1].find(' ')), c.ok ? "succeeded" : "failed");
    logger_.lines.clear();
  }
}

TEST_F(SyncServiceTest, PauseAndResumeWriteTheRowAndClearAStoredFailure) {
  // Signed out: the row is written all the same.
  auto signed_out = sync_pause_command(*store_, logger_);
  ASSERT_TRUE(signed_out.ok());
  EXPECT_EQ(core::to_string(signed_out->state), "signed_out");
  ASSERT_TRUE(store_->sync_state()->paused);

  sign_in();
  ASSERT_TRUE(store_->enable_sync("vault_1", "device_1").ok());
  // Stores a failure for the pause and resume to clear; if it survived them, the state at the end
  // would be offline and not synced.
  ASSERT_TRUE(store_->record_sync_failure(core::SyncUiState::offline, "Cloud Sync cannot be reached.").ok());
  // The second round pauses an account that is already paused and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    auto paused = sync_pause_command(*store_, logger_);
    ASSERT_TRUE(paused.ok());
    EXPECT_EQ(core::to_string(paused->state), "paused");
  }
  auto resumed = sync_resume_command(*store_, logger_);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(core::to_string(resumed->state), "synced");
  // Four commands with two lines each: one pause while signed out, two while signed in, and one
  // resume. Signing in and the direct store calls log nothing here.
  EXPECT_EQ(logger_.lines.size(), 8U);
  EXPECT_EQ(logger_.lines.back(), "succeeded sync_resume synced");
}

// A backup import leaves the account signed out, off and paused. After a new
// sign-in, Enable alone turns sync on again: it resumes the account, sends
// the restored data, and a second device of the account receives it.
TEST_F(SyncServiceTest, EnableAfterABackupImportTurnsSyncBackOnAndTheRestoredDataReachesASecondDevice) {
  sign_in();
  ASSERT_TRUE(sync_enable_command(*store_, *services_, logger_).ok());
  ASSERT_TRUE(sync_pause_command(*store_, logger_).ok());
  // Captured while paused, so only the backup holds it.
  ASSERT_TRUE(store_->capture_item_with_assets("only in the backup", std::nullopt, std::nullopt, "test", {}).ok());
  const auto archive = world_->dir.path() / "backup.zip";
  ASSERT_TRUE(backup_service::backup_export_command(*store_, archive.string()).ok());
  backup_service::ImportOptions options;
  // The import reaches the token store through this hook. The result of the removal is dropped on
  // purpose, as the hook returns nothing.
  options.delete_sync_tokens = [this](const std::string& user) { static_cast<void>(tokens_->remove(user)); };
  auto imported = backup_service::backup_import_command(*store_, archive.string(), true, options);
  ASSERT_TRUE(imported.ok()) << imported.error().full();

  // The import ended the old session, so a new pair is needed before anything can run.
  sign_in("access-2", "refresh-2");
  auto before = store_->sync_status();
  ASSERT_TRUE(before.ok());
  // The account is paused as well, but being off is what the status reports first.
  EXPECT_EQ(core::to_string(before->state), "disabled");

  auto enabled = sync_enable_command(*store_, *services_, logger_);
  ASSERT_TRUE(enabled.ok()) << enabled.error().full();
  EXPECT_EQ(core::to_string(enabled->state), "synced") << enabled->message;
  EXPECT_TRUE(enabled->enabled);
  EXPECT_FALSE(store_->sync_state()->paused);
  // Nothing is left waiting, so the restored item was sent in this one command.
  EXPECT_EQ(enabled->pending_count, 0);

  // Run-once still leaves a paused account alone.
  ASSERT_TRUE(sync_pause_command(*store_, logger_).ok());
  auto skipped = sync_run_once_command(*store_, *services_, logger_);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(core::to_string(skipped->state), "paused");
  ASSERT_TRUE(sync_resume_command(*store_, logger_).ok());

  // A second device is another store in its own folder. It uses the same services and the same
  // token store, which is keyed by user, so both devices share one pair of tokens.
  test_support::TempDir other_dir;
  auto other = core::QuenvaleStore::open_at(other_dir.path() / "quenvale.sqlite");
  ASSERT_TRUE(other.ok());
  SyncSession session;
  session.user_id = kUser;
  session.access_token = "access-2";
  session.refresh_token = "refresh-2";
  ASSERT_TRUE(sync::services::session::save_sync_session_with_tokens(**other, *tokens_, session).ok());
  auto joined = sync_enable_command(**other, *services_, logger_);
  ASSERT_TRUE(joined.ok()) << joined.error().full();
  EXPECT_EQ(core::to_string(joined->state), "synced") << joined->message;
  auto items = (*other)->list_items("inbox", std::nullopt);
  ASSERT_TRUE(items.ok());
  // The new store had no items of its own, so this single one came through the service, and the
  // restore did not send it twice.
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ(items->front().body, "only in the backup");
}

// Enable cannot run for an account that is not signed in, and says so.
TEST_F(SyncServiceTest, EnableWhileSignedOutSaysWhyNot) {
  // The pause makes the last check meaningful: an Enable that is refused must leave the paused
  // flag as it was and not resume the account first.
  ASSERT_TRUE(sync_pause_command(*store_, logger_).ok());
  auto refused = sync_enable_command(*store_, *services_, logger_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "sign in before running Cloud Sync");
  EXPECT_TRUE(store_->sync_state()->paused);
}

TEST_F(SyncServiceTest, SignOutForgetsTheTokensAndTheSessionButHoldsBackDuringARun) {
  auto runs = std::make_shared<sync::services::SyncRunCoordinator>();
  // Nobody signed in: no token is touched.
  auto empty = sync_sign_out_command(*store_, runs, *tokens_, 0, logger_);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(core::to_string(empty->state), "signed_out");
  EXPECT_TRUE(tokens_->removed().empty());

  sign_in();
  ASSERT_TRUE(store_->enable_sync("vault_1", "device_1").ok());
  // While a run holds the slot, signing out would race the run's writes for the old account.
  ASSERT_TRUE(runs->begin(*store_).ok());
  auto refused = sync_sign_out_command(*store_, runs, *tokens_, 0, logger_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(),
            "wait for the current Cloud Sync run to finish before signing out (Cloud Sync is syncing)");
  EXPECT_TRUE(store_->sync_state()->signed_in);
  // Frees the slot; without this the next sign-out would be refused in the same way.
  runs->finish();

  auto signed_out = sync_sign_out_command(*store_, runs, *tokens_, 0, logger_);
  ASSERT_TRUE(signed_out.ok());
  EXPECT_EQ(core::to_string(signed_out->state), "signed_out");
  EXPECT_EQ(signed_out->message, "Sign in to enable Cloud Sync");
  EXPECT_FALSE(signed_out->user_id.has_value());
  EXPECT_EQ(tokens_->removed(), std::vector<std::string>{kUser});
  // Sign-out takes the slot itself while it works and has to give it back, or later runs would be
  // blocked.
  EXPECT_FALSE(runs->current().has_value());
  EXPECT_EQ(logger_.lines.back(), "succeeded sync_sign_out signed_out");
}

// A service that takes each request and closes the connection unanswered.
class ClosesUnanswered {
 public:
  // Listens on a port the kernel picks, since the zeroed address leaves the port at 0, and reads
  // the chosen number back with getsockname. Listening starts before the thread does, so a client
  // that connects at once waits in the backlog. The thread serves one connection and then ends.
  ClosesUnanswered() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the socket down before a client came, and the
      // thread then simply ends.
      if (client < 0) return;
      char buffer[8192];
      // Waits for the request and reads up to 8192 bytes of it before closing, so the client has
      // sent its request and is waiting for a reply when the connection goes away.
      static_cast<void>(::recv(client, buffer, sizeof buffer, 0));
      ::close(client);
    });
  }
  // The order matters: the shutdown wakes a thread still blocked in accept, the join waits for it,
  // and only then is the descriptor closed. Closing earlier could let the number be reused while
  // the thread still holds it, and destroying a thread that was not joined would terminate the
  // program.
  ~ClosesUnanswered() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Not copyable, because the object owns a descriptor and a thread that holds its address.
  ClosesUnanswered(const ClosesUnanswered&) = delete;
  ClosesUnanswered& operator=(const ClosesUnanswered&) = delete;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A service that cannot be reached, whichever way, shows the offline text;
// the words of the cause stay in the log.
TEST_F(SyncServiceTest, AConnectionClosedBeforeTheReplyIsOfflineAsARefusedOneIs) {
  sign_in();
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "closed before the reply");
    // Declared outside the branch so that the server lives until the command has finished. It is
    // created only for the second case, where emplace returns the new object.
    std::optional<ClosesUnanswered> closing;
    // Nothing is expected to listen on port 1 of the loopback interface, so connecting there is
    // refused at once.
    std::string base = "http://127.0.0.1:1";
    if (!refused) base = closing.emplace().base_url();
    auto services = *services_;
    // Captures the address by value, because the function is stored in the services and called
    // later.
    services.cloud_config = [base]() -> support::Result<std::optional<sync::services::SyncCloudConfig>> {
      return std::optional<sync::services::SyncCloudConfig>(
          sync::services::SyncCloudConfig{"local-override", base, "http://127.0.0.1:1", "publishable-key"});
    };
    // Runs the command through the wrapper that turns a failure into a status to show; called
    // directly, sync_run_once_command would return the error itself.
    const auto status = sync_status::sync_command_final_status(
        *store_, [&](core::LocalStore& store) { return sync_run_once_command(store, services, logger_); });
    EXPECT_EQ(status.state, core::SyncUiState::offline) << status.message;
    EXPECT_EQ(status.message, sync_status::kOfflineMessage);
  }
}

// Unsent changes outlive a sign-out and go to the next account signed in on
// the device, so sign-out asks first: it is refused while more changes wait
// than the user agreed to leave, and the account switch after it says that
// this device sent everything into the other account.
TEST_F(SyncServiceTest, SignOutAsksBeforeLeavingUnsentChangesForTheNextAccount) {
  constexpr const char* kOtherUser = "user_b";
  const auto open_device = [](const test_support::TempDir& dir) {
    auto opened = core::QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
    EXPECT_TRUE(opened.ok()) << opened.error().full();
    return std::move(opened).value();
  };
  // Signs a store in with a token the service accepts and no refresh token. The ASSERT inside ends
  // only this lambda, not the test that calls it.
  const auto sign_in_device = [this](core::QuenvaleStore& store, const char* user, const std::string& token) {
    world_->service.add_token(token, user);
    auto saved = sync::services::session::save_sync_session_with_tokens(
        store, *tokens_, SyncSession{"global", user, token, std::nullopt, std::nullopt});
    ASSERT_TRUE(saved.ok()) << saved.error().full();
  };
  const auto capture = [](core::QuenvaleStore& store, const char* body) {
    ASSERT_TRUE(store.capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {}).ok());
  };
  // A set makes the comparison independent of the order of the items; it would also hide a
  // duplicate.
  const auto bodies = [](core::QuenvaleStore& store) {
    std::set<std::string> out;
    auto items = store.list_items("inbox", std::nullopt);
    EXPECT_TRUE(items.ok());
    if (items.ok()) {
      for (const auto& item : *items) out.insert(item.body);
    }
    return out;
  };

  // Gives the second account a device and a note of its own first, so the later switch joins an
  // account that already holds data.
  test_support::TempDir other_dir;
  auto other = open_device(other_dir);
  sign_in_device(*other, kOtherUser, "access-b");
  capture(*other, "account two's note");
  ASSERT_TRUE(sync_enable_command(*other, *services_, logger_).ok());

  sign_in();
  capture(*store_, "account one's note");
  ASSERT_TRUE(sync_enable_command(*store_, *services_, logger_).ok());
  // Captured after the run, so exactly this one change waits when the first sign-out is tried.
  capture(*store_, "captured under account one, not sent");

  auto runs = std::make_shared<sync::services::SyncRunCoordinator>();
  struct Refusal {
    std::int64_t confirmed;
    // Notes captured just before the attempt, added to those already waiting.
    int captured_before;
    const char* said;
  };
  // The first round has 1 change waiting and 0 confirmed, so it is refused. The second adds one,
  // and 2 waiting against 1 confirmed is refused again: agreeing to an older, smaller number does
  // not cover changes made since. The two texts also pin the singular and the plural.
  for (const auto& r : {Refusal{0, 0, "Not signed out: 1 change on this device is not sent yet"},
                        Refusal{1, 1, "Not signed out: 2 changes on this device are not sent yet"}}) {
    for (int i = 0; i < r.captured_before; ++i) capture(*store_, "another unsent note");
    auto refused = sync_sign_out_command(*store_, runs, *tokens_, r.confirmed, logger_);
    ASSERT_FALSE(refused.ok()) << r.said;
    EXPECT_EQ(refused.error().full(), r.said);
    // A refusal leaves the session and the tokens in place, so the user can sync first and then
    // try again.
    EXPECT_TRUE(store_->sync_state()->signed_in) << r.said;
    EXPECT_TRUE(tokens_->removed().empty()) << r.said;
    EXPECT_FALSE(runs->current().has_value()) << "a refused sign-out frees the run slot";
  }
  // Two changes wait and two were agreed to, so the limit is inclusive.
  auto signed_out = sync_sign_out_command(*store_, runs, *tokens_, 2, logger_);
  ASSERT_TRUE(signed_out.ok()) << signed_out.error().full();
  EXPECT_FALSE(signed_out->signed_in);
  // The changes are kept, not dropped; they are what the next account receives.
  EXPECT_EQ(signed_out->pending_count, 2);

  sign_in_device(*store_, kOtherUser, "access-b");
  auto switched = sync_enable_command(*store_, *services_, logger_);
  ASSERT_TRUE(switched.ok()) << switched.error().full();
  EXPECT_EQ(switched->message, "Signed in to another account; this device sent everything again.");
  EXPECT_EQ(switched->pending_count, 0);

  // The first note is among them although it had been sent before: that was to the other account,
  // so the switch has to send it again.
  const std::set<std::string> everything = {"account one's note", "account two's note",
                                            "captured under account one, not sent", "another unsent note"};
  // A store without data of its own shows what the service holds for the account, apart from what
  // the switched device already had locally.
  test_support::TempDir fresh_dir;
  auto fresh = open_device(fresh_dir);
  sign_in_device(*fresh, kOtherUser, "access-b");
  ASSERT_TRUE(sync_enable_command(*fresh, *services_, logger_).ok());
  EXPECT_EQ(bodies(*fresh), everything);
  // The older device of the same account needs only an ordinary run to receive the other device's
  // notes.
  ASSERT_TRUE(sync_run_once_command(*other, *services_, logger_).ok());
  EXPECT_EQ(bodies(*other), everything);

  // The first account got only what was sent while this device was in it.
  test_support::TempDir first_dir;
  auto first = open_device(first_dir);
  sign_in_device(*first, kUser, "access-1");
  ASSERT_TRUE(sync_enable_command(*first, *services_, logger_).ok());
  EXPECT_EQ(bodies(*first), std::set<std::string>{"account one's note"});
}

// The program's own refresh against the loopback auth service, which also
// decides which bearer tokens the sync service takes.
TEST(SyncServiceWithAuth, AnExpiredTokenIsRefreshedAndARevokedOneAsksForASignIn) {
  test_support::LoopbackAuthService auth;
  auth.start();
  LoopbackSyncService service;
  auth.attach_to(service);
  service.start();
  const std::string user = auth.add_user("b@example.com", "secret-pass");
  test_support::TempDir dir;
  auto store = core::QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
  ASSERT_TRUE(store.ok());
  auto tokens = std::make_shared<MemoryTokenStore>();
  // No refresh script is passed, because the auth part is replaced below.
  auto services = test_support::loopback_sync_run_services(service, user, tokens, nullptr,
                                                           &sync::services::sync_runner::run_sync_once);
  // Points the sync and the auth address at the two loopback services, with the key the auth
  // service expects.
  const sync::services::SyncCloudConfig config{"local-override", service.base_url(), auth.origin(), auth.client_key()};
  services->cloud_config = [config] {
    return support::Result<std::optional<sync::services::SyncCloudConfig>>(std::optional(config));
  };
  // Takes only the auth part from the program's default services, so the real refresh code runs
  // while tokens and configuration stay those of the test.
  services->auth = default_sync_run_services()->auth;

  auto session = sync::services::supabase_sign_in_with_password_for_config(config, "b@example.com", "secret-pass");
  ASSERT_TRUE(session.ok()) << session.error().full();
  // Remembered before the refresh, to check afterwards that this very token can no longer be used.
  const std::string first_refresh = session->refresh_token.value_or("");
  ASSERT_TRUE(sync::services::session::save_sync_session_with_tokens(**store, *tokens, *session).ok());

  // Only the access tokens end here; the refresh token still works, so the run can recover by
  // itself.
  auth.expire_access_tokens(user);
  auto refreshed = run_sync_with_session(**store, *services);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().full();
  EXPECT_TRUE(refreshed->signed_in);
  EXPECT_TRUE(refreshed->enabled);
  // The first request was refused and the second went out with the new token.
  EXPECT_EQ(service.requests_to("sync-bootstrap").size(), 2U);
  // Rotated: the old refresh token is spent, the new pair is stored.
  EXPECT_FALSE(auth.refresh_token_live(first_refresh));
  auto pair = tokens->load(user);
  ASSERT_TRUE(pair.ok() && pair->has_value());
  // The auth service knows the stored access token, so what was saved is the pair it issued and
  // not the old one.
  EXPECT_TRUE(auth.user_for_access_token((*pair)->access_token).has_value());

  // Now both ways are closed: the access token is refused, and so is the refresh that would
  // replace it.
  auth.expire_access_tokens(user);
  auth.revoke_refresh_tokens(user);
  auto ended = run_sync_with_session(**store, *services);
  // An ended session is returned as a status with a message, not as an error.
  ASSERT_TRUE(ended.ok()) << ended.error().full();
  EXPECT_FALSE(ended->signed_in);
  EXPECT_EQ(core::to_string(ended->state), "error");
  EXPECT_EQ(ended->message, "Sign in again: the sign-in has expired");
  auto gone = tokens->load(user);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // One more than before: the refused request was not repeated, since no new token came back.
  EXPECT_EQ(service.requests_to("sync-bootstrap").size(), 3U);
}

}  // namespace
}  // namespace quenvale::commands::application::sync_service
