/*
 * Checks when automatic sync runs, when it stops, and how the last run before the program ends
 * behaves. The schedule step, the judging of statuses and the event forwarders are called directly
 * against tables. The loop itself runs through two injected hooks: a wait that moves a manual
 * clock instead of sleeping, and a command that notes the virtual time and plays back a scripted
 * result on a real store. Whether a run may start depends on the sync_state rows, so each loop
 * case rewrites them first. The last-sync tests use real time and threads instead.
 */
#include "auto_sync/auto_sync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "command_handlers/command_support.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "host/fake_host.hpp"
#include "temp_dir.hpp"

namespace quenvale::auto_sync {
namespace {

using namespace std::chrono_literals;
using core::SyncStatus;

// `state` must be a name that parse_sync_ui_state accepts, because its result is unwrapped without
// a check. The flags are independent of the state, so contradictory statuses such as "synced" but
// signed out can be built.
SyncStatus status_with(std::string state, bool enabled, bool signed_in, std::string message = "m",
                       core::SyncErrorKind kind = core::SyncErrorKind::none) {
  SyncStatus s;
  s.state = core::parse_sync_ui_state(state).value();
  s.enabled = enabled;
  s.signed_in = signed_in;
  s.message = std::move(message);
  s.error_kind = kind;
  return s;
}

// One schedule is carried through all the rows, so each row depends on those before it and their
// order matters.
TEST(AutoSyncSchedule, StepsBackOffSaturateAndReset) {
  AutoSyncSchedule schedule;
  struct Step {
    AutoSyncOutcome outcome;
    Duration now;
    // An absolute time, not a delay; nullopt means that nothing is due any more.
    std::optional<Duration> next_due;
    std::uint32_t failures;
  } steps[] = {
      {AutoSyncOutcome::failure, 0s, 10s, 1},          {AutoSyncOutcome::failure, 10s, 40s, 2},
      {AutoSyncOutcome::failure, 40s, 100s, 3},        {AutoSyncOutcome::failure, 100s, 220s, 4},
      {AutoSyncOutcome::failure, 220s, 520s, 5},       {AutoSyncOutcome::failure, 520s, 820s, 6},
      {AutoSyncOutcome::success, 820s, 1120s, 0},      {AutoSyncOutcome::failure, 1120s, 1130s, 1},
      {AutoSyncOutcome::stop, 1130s, std::nullopt, 0}, {AutoSyncOutcome::failure, 2000s, 2010s, 1},
  };
  for (const auto& step : steps) {
    // The delay is added to the time of the step: the second failure, at 10 s, waits 30 s and is
    // due at 40 s. From the fifth failure on the delay stays at 300 s, so 220 s gives 520 s and
    // 520 s gives 820 s.
    auto_sync_schedule_step(schedule, step.outcome, step.now);
    EXPECT_EQ(schedule.next_due, step.next_due) << step.now.count();
    EXPECT_EQ(schedule.failures, step.failures) << step.now.count();
  }
  // Without a back-off list a failure waits as long as a success.
  AutoSyncSchedule bare;
  bare.backoff.clear();
  auto_sync_schedule_step(bare, AutoSyncOutcome::failure, 5s);
  // 5 s plus the 300 s that follow a success.
  EXPECT_EQ(bare.next_due, 305s);
  // The count saturates instead of wrapping to the first delay.
  bare.failures = std::numeric_limits<std::uint32_t>::max();
  auto_sync_schedule_step(bare, AutoSyncOutcome::failure, 0s);
  EXPECT_EQ(bare.failures, std::numeric_limits<std::uint32_t>::max());
}

// The rows pin the precedence. A running sync gives no outcome even when sync is off and signed
// out; after that the paused state and the two flags stop the schedule, so "synced" with sync
// disabled is a stop, not a success. Only then does the state itself decide, and for an error its
// kind.
TEST(AutoSyncSchedule, StatusesAreJudgedInOrder) {
  struct Case {
    SyncStatus status;
    std::optional<AutoSyncOutcome> outcome;
  } cases[] = {
      {status_with("syncing", true, true), std::nullopt},
      {status_with("syncing", false, false), std::nullopt},
      {status_with("paused", true, true), AutoSyncOutcome::stop},
      {status_with("synced", false, true), AutoSyncOutcome::stop},
      {status_with("offline", true, false), AutoSyncOutcome::stop},
      // An error is judged by its kind, never by its words.
      {status_with("error", true, true, "Sign in again: the keyring is locked", core::SyncErrorKind::sign_in),
       AutoSyncOutcome::stop},
      {status_with("error", true, true, "the build names no service", core::SyncErrorKind::configuration),
       AutoSyncOutcome::stop},
      {status_with("error", true, true, "payload version 7", core::SyncErrorKind::upgrade), AutoSyncOutcome::stop},
      {status_with("error", true, true, "reauth_required: Please sign in again, not configured",
                   core::SyncErrorKind::other),
       AutoSyncOutcome::failure},
      {status_with("error", true, true, "Cloud Sync is temporarily unavailable. Automatic sync will retry.",
                   core::SyncErrorKind::other),
       AutoSyncOutcome::failure},
      {status_with("offline", true, true), AutoSyncOutcome::failure},
      {status_with("pending", true, true), AutoSyncOutcome::failure},
      {status_with("synced", true, true), AutoSyncOutcome::success},
      {status_with("signed_out", true, true), AutoSyncOutcome::success},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of_status(c.status), c.outcome) << core::to_string(c.status.state) << " " << c.status.message;
  }
}

// Signals come out in the order they were sent, so the good status is sent first, the bad payloads
// next and the kick last. A bad payload that got through would show up in place of the kick.
TEST(AutoSyncForwarders, OnlyWholeStatusesAndKicksReachTheChannel) {
  auto [sender, receiver] = support::make_channel<AutoSyncSignal>();
  const SyncStatus synced = status_with("synced", true, true, "Synced");
  forward_sync_status_event(sender, synced.serialize());
  auto without_message = nlohmann::json::parse(synced.serialize());
  without_message.erase("message");
  // Three ways to be unusable: a required member left out, text that is no JSON, and a complete
  // status followed by a second document.
  for (const std::string& bad :
       std::vector<std::string>{without_message.dump(), "not json", synced.serialize() + " {}"}) {
    forward_sync_status_event(sender, bad);
  }
  // The payload is deliberately not JSON: the event alone makes the kick, whatever its text.
  forward_items_changed_event(sender, "not read");
  EXPECT_EQ(std::get<SyncStatus>(*receiver.try_recv()), synced);
  EXPECT_EQ(std::get<AutoSyncKick>(*receiver.try_recv()), AutoSyncKick{true});
  EXPECT_FALSE(receiver.try_recv().has_value());
}

// Virtual time: a wait returns what is queued, else the next scripted signal
// if it comes before the timeout, else the clock jumps by the timeout. Past
// the horizon the channel counts as closed and the loop ends.
class VirtualTime {
 public:
  // Script times are absolute and must ascend, because only the front entry is looked at.
  VirtualTime(Duration horizon, std::vector<std::pair<Duration, AutoSyncSignal>> script)
      : horizon_(horizon), script_(script.begin(), script.end()) {}

  [[nodiscard]] Duration now() const { return clock_.now().time_since_epoch(); }
  const support::MonotonicClock& clock() const { return clock_; }

  std::pair<support::RecvStatus, std::optional<AutoSyncSignal>> wait(AutoSyncReceiver& receiver, Duration timeout) {
    // Signals already queued, such as statuses the loop's own run caused, are handed over without
    // moving the clock.
    if (auto queued = receiver.try_recv()) return {support::RecvStatus::value, std::move(queued)};
    const Duration deadline = now() + timeout;
    // A signal due exactly at the deadline wins over the timeout, so the loop sees it before it
    // starts the run due at that moment.
    if (!script_.empty() && script_.front().first <= deadline) {
      // The clamp keeps the clock from being moved backwards by an entry whose time has already
      // passed.
      clock_.advance(std::max(Duration::zero(), script_.front().first - now()));
      auto signal = std::move(script_.front().second);
      script_.pop_front();
      return {support::RecvStatus::value, std::move(signal)};
    }
    // The clock stays where it is here. A wait that ends exactly on the horizon still times out
    // normally, so a run due at that time takes place.
    if (deadline > horizon_) return {support::RecvStatus::closed, std::nullopt};
    clock_.advance(timeout);
    return {support::RecvStatus::timeout, std::nullopt};
  }

 private:
  support::ManualMonotonicClock clock_;
  Duration horizon_;
  std::deque<std::pair<Duration, AutoSyncSignal>> script_;
};

// What the scripted command answers, as opposed to AutoSyncOutcome, which is what the schedule
// makes of the answer.
enum class Outcome { synced, unavailable, reauth, no_token, upgrade, worded_like_sign_in, pending };

class AutoSyncLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::QuenvaleStore::open_at(database_, wall_clock_);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
  }

  // Writes through a connection of its own to the store's file, closed on return. A failed ASSERT
  // in here leaves only this helper, not the test that called it.
  void exec(const std::string& sql) {
    auto raw = core::sqlite::Connection::open(database_);
    ASSERT_TRUE(raw.ok());
    auto done = raw->execute(sql);
    ASSERT_TRUE(done.ok()) << done.error().full();
  }

  // Runs the loop from a start-up kick until the horizon; answers the times the runs began.
  std::vector<Duration> run_loop(Duration horizon, std::vector<std::pair<Duration, AutoSyncSignal>> script,
                                 std::deque<Outcome> runs) {
    VirtualTime time(horizon, std::move(script));
    auto [sender, receiver] = support::make_channel<AutoSyncSignal>();
    host::FakeHost host;
    // Statuses the loop emits are fed back into its own channel, so it must cope with hearing
    // about its own runs.
    host.listen(std::string(command_handlers::kSyncStatusChangedEvent),
                [&sender = sender](const std::string& payload) { forward_sync_status_event(sender, payload); });
    // False marks the start-up kick, whose run comes after 15 s; the tests use true for a local
    // change, whose run comes after 10 quiet seconds.
    static_cast<void>(sender.send(AutoSyncKick{false}));

    std::vector<Duration> started;
    AutoSyncOptions options;
    options.clock = &time.clock();
    options.wait = [&time](AutoSyncReceiver& r, Duration timeout) { return time.wait(r, timeout); };
    options.command = [&](core::LocalStore& store) -> support::Result<SyncStatus> {
      started.push_back(time.now());
      // Once the list is used up, each further run succeeds. The back-off case lists eight results
      // but expects nine starts; the ninth, at 1145 s, succeeds and puts the next run at 1445 s,
      // past its horizon.
      const Outcome run = runs.empty() ? Outcome::synced : runs.front();
      if (!runs.empty()) runs.pop_front();
      switch (run) {
        case Outcome::synced: return store.record_sync_success(0);
        // Failures reach the loop in two ways, and both are covered: as an error result, as here,
        // or as a status the store recorded, as for reauth and pending.
        case Outcome::unavailable:
          return support::make_error("sync endpoint sync-push returned 503 Service Unavailable: busy",
                                     support::ErrorKind::unavailable);
        // A refused refresh ends the session: a signed-out status.
        case Outcome::reauth: return store.set_sync_error("Sign in again: the sign-in has expired");
        case Outcome::no_token:
          return support::make_error("the keyring holds no sign-in", support::ErrorKind::sign_in_required);
        case Outcome::upgrade: return support::make_error("payload version 7", support::ErrorKind::upgrade_required);
        case Outcome::worded_like_sign_in: return support::make_error("sign in to the proxy: not configured");
        case Outcome::pending: return store.record_sync_failure(core::SyncUiState::pending, "1 change waiting");
      }
      return support::make_error("unknown run");
    };
    // Runs on this thread and returns when the wait hook answers closed; the sender is still
    // alive, so nothing else closes the channel.
    run_auto_sync_loop(host, std::move(receiver), store_, coordinator_, std::move(options));
    // However the runs ended, the slot must be free again: the coordinator is shared by the cases
    // of a test, and a slot left claimed would hold up the next one.
    EXPECT_FALSE(coordinator_->current().has_value());
    return started;
  }

  test_support::TempDir dir_;
  // Built from dir_, so it must be declared after it. Members are destroyed in reverse order,
  // which also closes the store before its clock and its folder go away.
  const std::filesystem::path database_ = dir_.path() / "quenvale.sqlite";
  // The program's store stamps its changes with this clock.
  support::ManualClock wall_clock_{support::SystemTime(std::chrono::milliseconds(1'900'000'000'000))};
  core::StoreHandle store_;
  std::shared_ptr<sync::services::SyncRunCoordinator> coordinator_ =
      std::make_shared<sync::services::SyncRunCoordinator>();
};

TEST_F(AutoSyncLoop, RunsComeDueOnTheSchedule) {
  const AutoSyncSignal local_change = AutoSyncKick{true};
  struct Case {
    const char* name;
    std::deque<Outcome> runs;
    std::vector<std::pair<Duration, AutoSyncSignal>> script;
    Duration horizon;
    std::vector<Duration> expected;
  } cases[] = {
      // 15 s after start-up, then 10, 30, 60, 120, 300, 300; a success waits 300 s and resets the back-off.
      {"back-off",
       {Outcome::unavailable, Outcome::unavailable, Outcome::unavailable, Outcome::unavailable, Outcome::unavailable,
        Outcome::unavailable, Outcome::synced, Outcome::unavailable},
       {},
       1200s,
       {15s, 25s, 55s, 115s, 235s, 535s, 835s, 1135s, 1145s}},
      // A local change during a back-off wait brings the run forward; the failure count stays.
      {"local change",
       {Outcome::unavailable, Outcome::pending, Outcome::unavailable, Outcome::unavailable, Outcome::unavailable},
       {{150s, local_change}},
       500s,
       {15s, 25s, 55s, 115s, 160s, 460s}},
      // A failure that needs the user stops the schedule, by its kind; a later kick finds it and skips.
      {"sign in again", {Outcome::reauth}, {{500s, local_change}}, 2000s, {15s}},
      {"no sign-in in the keyring", {Outcome::no_token}, {{500s, local_change}}, 2000s, {15s}},
      {"a newer program needed", {Outcome::upgrade}, {{500s, local_change}}, 2000s, {15s}},
      // Words alone stop nothing: this failure backs off like any other.
      {"worded like a sign-in", {Outcome::worded_like_sign_in, Outcome::synced}, {}, 300s, {15s, 25s}},
  };
  // In the local change case the fourth failure, at 115 s, would put the next run at 235 s. The
  // change at 150 s moves it to 160 s. That run is the fifth failure in a row, so the next waits
  // 300 s and starts at 460 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so rows left by the case before, such as a recorded sign-in
    // error, have to go first.
    exec(
        "delete from sync_state; insert into sync_state (key, value) values ('signed_in', 'true'), "
        "('enabled', 'true'), ('user_id', 'user_a')");
    EXPECT_EQ(run_loop(c.horizon, c.script, c.runs), c.expected);
  }
}

// A run works on the program's store, stamped by its clock, not on a store of its own.
TEST_F(AutoSyncLoop, RunsOnTheProgramsStore) {
  exec(
      "delete from sync_state; insert into sync_state (key, value) values ('signed_in', 'true'), "
      "('enabled', 'true'), ('user_id', 'user_a')");
  // After the success at 15 s the next run would be due at 315 s, so a horizon of 100 s leaves
  // exactly one.
  ASSERT_EQ(run_loop(100s, {}, {Outcome::synced}), std::vector<Duration>{15s});
  const auto state = store_->sync_state();
  ASSERT_TRUE(state.ok()) << state.error().full();
  // The wall clock does not move with the virtual time, so the stamp can be compared exactly.
  EXPECT_EQ(state->last_sync_at, support::format_rfc3339_utc(wall_clock_.now()));
}

TEST_F(AutoSyncLoop, PausedOrSignedOutNeverRuns) {
  const AutoSyncSignal local_change = AutoSyncKick{true};
  // This status claims that sync is on and signed in while the store's rows say otherwise; it must
  // not start a run either.
  const AutoSyncSignal synced_elsewhere = status_with("synced", true, true);
  for (const char* rows : {"('signed_in', 'true'), ('enabled', 'true'), ('user_id', 'user_a'), ('paused', 'true')",
                           "('enabled', 'true')", "('signed_in', 'true'), ('user_id', 'user_a')"}) {
    SCOPED_TRACE(rows);
    exec(std::string("delete from sync_state; insert into sync_state (key, value) values ") + rows);
    EXPECT_TRUE(run_loop(3000s, {{100s, local_change}, {200s, synced_elsewhere}, {1000s, local_change}}, {}).empty());
  }
}

// Changes that keep coming never hold a run back more than a minute after
// the first of them; a quiet 10 s still ends the wait sooner.
TEST_F(AutoSyncLoop, SteadyChangesStillRunWithinAMinute) {
  struct Case {
    const char* name;
    Duration every;
    Duration last;
    std::vector<Duration> expected;
  } cases[] = {
      {"a change every 4 s", 4s, 140s, {15s, 80s, 144s}},
      {"a change every 20 s", 20s, 100s, {15s, 30s, 50s, 70s, 90s, 110s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "delete from sync_state; insert into sync_state (key, value) values ('signed_in', 'true'), "
        "('enabled', 'true'), ('user_id', 'user_a')");
    std::vector<std::pair<Duration, AutoSyncSignal>> script;
    // With a change every 4 s the first, at 20 s, forces a run at 80 s. The change at 80 s is
    // received before that run, so the next minute counts from 84 s and ends at 144 s. With one
    // every 20 s, each is followed by 10 quiet seconds: 20 s gives 30 s, 40 s gives 50 s.
    for (Duration at = 20s; at <= c.last; at += c.every) script.emplace_back(at, AutoSyncKick{true});
    EXPECT_EQ(run_loop(200s, script, {}), c.expected);
  }
}

class LastSync : public AutoSyncLoop {
 protected:
  // Capturing an item leaves one pending sync event, the count the tests below rely on.
  void pend_a_change() {
    auto item = store_->capture_item_with_assets("made just before the end", std::nullopt, std::nullopt, "test", {});
    ASSERT_TRUE(item.ok()) << item.error().full();
  }
};

TEST_F(LastSync, RunsOnceWhenChangesArePendingAndCloudSyncIsOn) {
  struct Case {
    const char* name;
    const char* rows;
    bool pending;
    int runs;
  } cases[] = {
      {"pending", "('signed_in', 'true'), ('enabled', 'true'), ('user_id', 'user_a')", true, 1},
      {"nothing pending", "('signed_in', 'true'), ('enabled', 'true'), ('user_id', 'user_a')", false, 0},
      {"paused", "('signed_in', 'true'), ('enabled', 'true'), ('user_id', 'user_a'), ('paused', 'true')", true, 0},
      {"signed out", "('enabled', 'true')", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The op_log is emptied as well: the paused case leaves its event pending, and the signed-out
    // case after it would otherwise count two.
    exec(std::string("delete from op_log; delete from sync_state; insert into sync_state (key, value) values ") +
         c.rows);
    if (c.pending) pend_a_change();
    int runs = 0;
    LastSyncOptions options;
    options.limit = 60s;
    options.command = [&](core::LocalStore& store) -> support::Result<SyncStatus> {
      ++runs;
      auto pending = store.list_pending_sync_events();
      if (!pending.ok()) return pending.error();
      // Acknowledges each pending event, as a complete push would, so that nothing is left to
      // count after a run.
      std::vector<core::SyncPushAck> acks;
      for (const auto& event : *pending) acks.push_back({event.client_op_id, 1});
      if (auto marked = store.mark_sync_events_pushed(acks); !marked.ok()) return marked.error();
      return store.record_sync_success(1);
    };
    // True also when there was nothing to run: only a run that outlasts the limit answers false.
    EXPECT_TRUE(run_last_sync(store_, coordinator_, std::move(options)));
    EXPECT_EQ(runs, c.runs);
    EXPECT_FALSE(coordinator_->current().has_value());
    auto left = store_->count_pending_sync_events();
    ASSERT_TRUE(left.ok());
    // The captured event stays pending exactly when no run was allowed to push it.
    EXPECT_EQ(*left, c.pending && c.runs == 0 ? 1 : 0);
  }
}

// A run that does not end in time is left to the end of the program; one in
// flight is waited for, and the last run follows it.
TEST_F(LastSync, EndsAtItsLimitAndWaitsForARunInFlight) {
  exec(
      "delete from sync_state; insert into sync_state (key, value) values ('signed_in', 'true'), "
      "('enabled', 'true'), ('user_id', 'user_a')");
  pend_a_change();
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int runs = 0;
  // Holds references to this test's locals, so the test must not return before the abandoned run
  // has ended; the polling loop below sees to that.
  const auto blocked = [&](core::LocalStore& store) -> support::Result<SyncStatus> {
    std::unique_lock lock(mutex);
    ++runs;
    // Waiting gives up the mutex, which lets the test set `release` while the run is blocked.
    changed.wait(lock, [&] { return release; });
    return store.sync_status();
  };
  LastSyncOptions options;
  options.limit = 100ms;
  options.command = blocked;
  // The options are passed as a copy, since they are changed and used again below.
  EXPECT_FALSE(run_last_sync(store_, coordinator_, options));
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The abandoned run ends on its own and frees the slot.
  while (coordinator_->current().has_value()) std::this_thread::sleep_for(5ms);
  // The blocked run pushed nothing, so the captured change is still pending and gives the second
  // half something to run for.
  EXPECT_EQ(runs, 1);

  // A run in flight: the last run waits for the slot, then runs.
  ASSERT_TRUE(coordinator_->claim_if_idle(status_with("syncing", true, true)) == std::nullopt);
  // Stands in for the run that claimed the slot: it frees it after 50 ms, far inside the 60 s
  // limit set below.
  std::thread in_flight([&] {
    std::this_thread::sleep_for(50ms);
    coordinator_->finish();
  });
  int later = 0;
  options.limit = 60s;
  options.command = [&](core::LocalStore& store) -> support::Result<SyncStatus> {
    ++later;
    return store.sync_status();
  };
  EXPECT_TRUE(run_last_sync(store_, coordinator_, options));
  in_flight.join();
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace quenvale::auto_sync
