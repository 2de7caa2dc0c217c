#pragma once
// The automatic-sync thread: Cloud Sync runs by itself about 15 s after
// start-up, 10 s after a local change, 300 s after a success, and on a
// growing back-off after a failure or changes left pending. It learns
// everything from its channel: kicks, and the status of every status event
// whoever emitted it. A due run goes through the same admission and
// background run as "sync_run_once", named "auto_sync".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/application/sync_status.hpp"
#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "host/host.hpp"
#include "support/channel.hpp"
#include "support/time.hpp"
#include "sync/services/run_coordinator.hpp"

namespace quenvale::auto_sync {

// A reason to look at the schedule; local_change is set for items-changed.
struct AutoSyncKick {
  bool local_change = false;
  bool operator==(const AutoSyncKick&) const = default;
};

using AutoSyncSignal = std::variant<core::SyncStatus, AutoSyncKick>;
using AutoSyncSender = support::Sender<AutoSyncSignal>;
using AutoSyncReceiver = support::Receiver<AutoSyncSignal>;

// Listener bodies; each sends without waiting and ignores a closed channel.
// A status payload that does not read as a status is dropped.
void forward_items_changed_event(const AutoSyncSender& sender, const std::string& payload_json);
void forward_sync_status_event(const AutoSyncSender& sender, const std::string& payload_json);

using Duration = std::chrono::nanoseconds;

struct AutoSyncSchedule {
  std::vector<Duration> backoff{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
                                std::chrono::seconds(120), std::chrono::seconds(300)};
  Duration startup_delay = std::chrono::seconds(15);
  Duration local_change_delay = std::chrono::seconds(10);
  Duration success_interval = std::chrono::seconds(300);
  // The longest a change waits for its run while more changes follow it.
  Duration max_change_wait = std::chrono::seconds(60);
  // Offset from the thread's start; none when nothing is scheduled.
  std::optional<Duration> next_due;
  // When the first change not yet taken by a run came; none when none waits.
  std::optional<Duration> first_change;
  // Failures since the last success or stop, saturating.
  std::uint32_t failures = 0;
};

enum class AutoSyncOutcome { success, failure, stop };

void auto_sync_schedule_step(AutoSyncSchedule& schedule, AutoSyncOutcome outcome, Duration now);
// A local change: the run comes once changes have been quiet for
// local_change_delay, but never later than max_change_wait after the first
// change no run has taken yet.
void auto_sync_local_change(AutoSyncSchedule& schedule, Duration now);
// A run has started: it takes every change made so far.
void auto_sync_run_started(AutoSyncSchedule& schedule);

// What the schedule makes of a status: none when it is ignored ("syncing").
// An error stops the schedule when its kind says only the user can mend it
// (a sign-in, a configuration, a newer program), whatever its text.
std::optional<AutoSyncOutcome> outcome_of_status(const core::SyncStatus& status);

// Waits at most `timeout` for the next signal (value, timeout or closed).
using SignalWait =
    std::function<std::pair<support::RecvStatus, std::optional<AutoSyncSignal>>(AutoSyncReceiver&, Duration timeout)>;

struct AutoSyncOptions {
  // The monotonic clock the schedule is measured on, and the wait that goes
  // with it; both real by default.
  const support::MonotonicClock* clock = nullptr;
  SignalWait wait;
  // The run a due attempt starts; by default the "sync_run_once" command
  // with the program's own services.
  commands::application::sync_status::SyncCommand command;
};

struct LastSyncOptions {
  // How long the program's end waits for the run.
  Duration limit = std::chrono::seconds(5);
  // As AutoSyncOptions::command.
  commands::application::sync_status::SyncCommand command;
};

// At the program's end: when Cloud Sync is on and changes are pending, one
// last run (after the one in flight, if any), waited for at most `limit`.
// The log says how it ended and what stays pending. Whether it ended in time.
bool run_last_sync(const std::shared_ptr<core::LocalStore>& store,
                   const std::shared_ptr<sync::services::SyncRunCoordinator>& coordinator,
                   LastSyncOptions options = {});

// The thread body; returns when every sending end is gone. Every run is on
// `store`, the program's own.
void run_auto_sync_loop(host::Host& app, AutoSyncReceiver receiver, std::shared_ptr<core::LocalStore> store,
                        std::shared_ptr<sync::services::SyncRunCoordinator> coordinator, AutoSyncOptions options = {});

}  // namespace quenvale::auto_sync
