/*
 * Drives the Cloud Sync commands through the command layer against a sync service on loopback, and
 * checks three views of each run: the command's answer, the events announced to the host and the
 * status read back afterwards. The fixture gives the commands a run coordinator and services built
 * from the loopback service, an in-memory token store and a scripted refresh, all of which a test
 * can alter between commands. A test signs in first, unless it is about being signed out.
 * Background runs finish inside the command call unless the test makes the host queue them.
 */
#include "command_handlers/sync_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "command_fixture.hpp"
#include "fakes/sync_run_fixture.hpp"
#include "support/log.hpp"
#include "sync/services/run_coordinator.hpp"
#include "sync/services/supabase_auth.hpp"
#include "sync/services/sync_runner/run_loop.hpp"

namespace quenvale::command_handlers::testing {
namespace {

using core::SyncStatus;
using test_support::LoopbackRefresh;
using test_support::LoopbackSyncService;
using test_support::MemoryTokenStore;

constexpr const char* kUser = "user_a";
// The program's store stamps its changes with this clock; it outlives every store.
const support::ManualClock kSyncClock{support::SystemTime(std::chrono::milliseconds(1'900'000'000'000))};

class SyncCommands : public CommandTest {
 protected:
  // The base set-up goes first because the lines after it write into state_.
  void SetUp() override {
    CommandTest::SetUp();
    service_.start();
    state_->sync_runs = std::make_shared<sync::services::SyncRunCoordinator>();
    state_->sync_services = test_support::loopback_sync_run_services(service_, kUser, tokens_, refresh_,
                                                                     &sync::services::sync_runner::run_sync_once);
  }
  // The clock stands at 2030-03-17T17:46:40Z (1'900'000'000 seconds), so a last_sync_at equal to
  // it shows that the run wrote through this store.
  const support::Clock& store_clock() override { return kSyncClock; }

  // The service must know the access token as this user's and the store must hold the session; a
  // run needs both. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void sign_in() {
    service_.add_token("access-1", kUser);
    core::SyncSession session;
    session.user_id = kUser;
    session.access_token = "access-1";
    session.refresh_token = "refresh-1";
    auto saved = sync::services::session::save_sync_session_with_tokens(*state_->store, *tokens_, session);
    ASSERT_TRUE(saved.ok()) << saved.error().full();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // command it parses "{}" in place of the error text, and an unreadable status comes back as a
  // default one, so the caller's comparisons still run.
  SyncStatus status_of(const std::string& command) {
    const auto answer = call(command);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    auto status = SyncStatus::deserialize(answer.ok ? answer.text : "{}");
    EXPECT_TRUE(status.ok()) << answer.text;
    return status.ok() ? std::move(status).value() : SyncStatus{};
  }

  // The statuses announced since the last call.
  std::vector<SyncStatus> announced() {
    std::vector<SyncStatus> out;
    // Taking the events empties the host's list, so each call covers only what followed the
    // previous one. An event of another name fails the test, and an unreadable payload is left out
    // of the result.
    for (const auto& event : host_.take_emitted()) {
      EXPECT_EQ(event.name, kSyncStatusChangedEvent);
      auto status = SyncStatus::deserialize(event.payload_json);
      EXPECT_TRUE(status.ok()) << event.payload_json;
      if (status.ok()) out.push_back(std::move(status).value());
    }
    return out;
  }

  LoopbackSyncService service_;
  std::shared_ptr<MemoryTokenStore> tokens_ = std::make_shared<MemoryTokenStore>();
  // Shared with the services built in SetUp, so a failure scripted in the middle of a test reaches
  // the next run.
  std::shared_ptr<LoopbackRefresh::Script> refresh_ = std::make_shared<LoopbackRefresh::Script>();
};

TEST_F(SyncCommands, RunsNeedASignInAndAnnounceNothingWithout) {
  for (const char* command : {"sync_run_once", "sync_enable"}) {
    EXPECT_EQ(error_of(command), "sign in before running Cloud Sync");
  }
  EXPECT_TRUE(host_.emitted().empty());
  EXPECT_FALSE(state_->sync_runs->current().has_value());
  EXPECT_EQ(core::to_string(status_of("sync_status").state), "signed_out");
}

TEST_F(SyncCommands, ARunAnswersSyncingAtOnceAndAnnouncesItsFinalStatus) {
  const auto log_file = folder_.path() / "sync.log";
  support::log::configure({support::log::Level::info, support::log::Level::info, false, log_file});
  sign_in();
  // From here the host queues background work until run_tasks, which holds the run in its
  // in-flight state for the checks below.
  host_.set_inline(false);

  const SyncStatus started = status_of("sync_run_once");
  EXPECT_EQ(core::to_string(started.state), "syncing");
  EXPECT_EQ(started.message, "Cloud Sync is syncing");
  EXPECT_EQ(announced(), std::vector<SyncStatus>{started});

  // While it runs: the in-flight status, and a second request starts nothing.
  EXPECT_EQ(status_of("sync_status"), started);
  EXPECT_EQ(status_of("sync_enable"), started);
  EXPECT_TRUE(announced().empty());

  // One task for two requests: sync_enable queued nothing while the run was active.
  EXPECT_EQ(host_.run_tasks(), 1U);
  const auto final_status = announced();
  ASSERT_EQ(final_status.size(), 1U);
  EXPECT_EQ(core::to_string(final_status[0].state), "synced");
  EXPECT_TRUE(final_status[0].enabled);
  EXPECT_EQ(final_status[0].vault_id, service_.vault_of(kUser));
  // The run wrote through the program's store: its clock stamped the time.
  EXPECT_EQ(final_status[0].last_sync_at, support::format_rfc3339_utc(kSyncClock.now()));
  EXPECT_FALSE(state_->sync_runs->current().has_value());
  EXPECT_EQ(status_of("sync_status"), final_status[0]);
  EXPECT_EQ(service_.requests_to("sync-bootstrap").size(), 1U);

  support::log::flush();
  std::ifstream in(log_file);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Puts the default logging back before the checks, so that later tests do not write to this
  // test's file.
  support::log::configure({});
  for (const char* line :
       {"Cloud Sync command sync_enable ignored because a run is already active",
        "Cloud Sync background command sync_run_once started", "Cloud Sync command started command=sync_run_once",
        "Cloud Sync command succeeded command=sync_run_once state=synced enabled=true signed_in=true",
        "Cloud Sync background command sync_run_once finished state=synced"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(SyncCommands, AFailedRunIsStoredAsTheStateShown) {
  const auto services = state_->sync_services;
  // A copy, so that the original services stay intact for the last case to put back. Only the
  // address differs: port 1 on loopback, where a connection is expected to fail.
  auto unreachable = std::make_shared<commands::application::sync_service::SyncRunServices>(*services);
  unreachable->cloud_config = [] {
    return support::Result<std::optional<sync::services::SyncCloudConfig>>(sync::services::SyncCloudConfig{
        "local-override", "http://127.0.0.1:1/functions/v1", "http://127.0.0.1:1", "k"});
  };
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string state;
    std::string message_start;
    bool signed_in;
  } cases[] = {
      {"service unavailable", [&] { service_.force_reply("sync-bootstrap", 503, "busy"); }, "error",
       "Cloud Sync is temporarily unavailable. Automatic sync will retry.", true},
      {"service unreachable", [&] { state_->sync_services = unreachable; }, "offline", "Cloud Sync cannot be reached.",
       true},
      // Last: it ends the session.
      {"refresh refused",
       [&] {
         // The reachable services return first, or this case would end as "offline" again. The
         // revoked access token then makes the run refresh, and the scripted 401 refuses that.
         state_->sync_services = services;
         service_.revoke_token("access-1");
         refresh_->failure = sync::services::supabase_auth_status_error(401, "{}");
       },
       "error", "Sign in again: the sign-in has expired", false},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    // The answer is still "syncing" although the run has already failed within this call; the
    // failure shows only in the second announcement.
    EXPECT_EQ(core::to_string(status_of("sync_run_once").state), "syncing");
    const auto statuses = announced();
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(core::to_string(statuses[1].state), c.state);
    EXPECT_TRUE(statuses[1].message.starts_with(c.message_start)) << statuses[1].message;
    EXPECT_EQ(statuses[1].signed_in, c.signed_in);
    // Stored: the next status shows it.
    EXPECT_EQ(status_of("sync_status"), statuses[1]);
  }
}

// What a backup import leaves (signed out, off and paused), then a new
// sign-in: sync_enable resumes the account and its run turns sync on.
TEST_F(SyncCommands, EnableResumesTheAccountABackupImportPaused) {
  core::BackupArchiveData restored;
  ASSERT_TRUE(state_->store->replace_with_backup_data(restored).ok());
  sign_in();
  // Signing in does not lift the pause. With sync also off, the state shown is "disabled" rather
  // than "paused".
  ASSERT_TRUE(state_->store->sync_state()->paused);
  EXPECT_EQ(core::to_string(status_of("sync_status").state), "disabled");

  EXPECT_EQ(core::to_string(status_of("sync_enable").state), "syncing");
  const auto statuses = announced();
  ASSERT_EQ(statuses.size(), 2U);
  EXPECT_EQ(core::to_string(statuses[1].state), "synced") << statuses[1].message;
  EXPECT_TRUE(statuses[1].enabled);
  EXPECT_FALSE(state_->store->sync_state()->paused);
  EXPECT_EQ(core::to_string(status_of("sync_status").state), "synced");
}

TEST_F(SyncCommands, PauseResumeAndSignOutAnswerTheNewStatus) {
  sign_in();
  // Sync has to be on for a pause to show as "paused".
  ASSERT_TRUE(state_->store->enable_sync("vault_1", "device_1").ok());
  EXPECT_EQ(core::to_string(status_of("sync_pause").state), "paused");
  EXPECT_EQ(core::to_string(status_of("sync_status").state), "paused");
  EXPECT_EQ(core::to_string(status_of("sync_resume").state), "synced");
  const SyncStatus signed_out = status_of("sync_sign_out");
  EXPECT_EQ(core::to_string(signed_out.state), "signed_out");
  EXPECT_FALSE(signed_out.signed_in);
  auto tokens = tokens_->load(kUser);
  ASSERT_TRUE(tokens.ok());
  // Signing out also removes the stored tokens; loading them then succeeds with an empty value
  // instead of an error.
  EXPECT_FALSE(tokens->has_value());
  // These commands report through their answers alone and start no run, so the host hears nothing.
  EXPECT_TRUE(host_.emitted().empty());
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
