/*
 * Keeps one AutoSyncSchedule and starts a background sync when it falls due, and separately makes
 * one last sync at the program's end. Events reach the loop as channel signals; each one moves or
 * clears next_due, and the loop sleeps on the channel until then. A run that has started books
 * nothing itself: its status events return through forward_sync_status_event and outcome_of_status
 * and set the next time. Times in the schedule are offsets from the Loop's construction, and it
 * needs no lock because only the loop touches it. run_last_sync bypasses the schedule and shares
 * state with a detached thread under a mutex.
 */
#include "auto_sync/auto_sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "command_handlers/sync_commands.hpp"
#include "commands/application/sync_logging.hpp"
#include "commands/application/sync_service.hpp"
#include "core/local_store.hpp"
#include "support/log.hpp"

namespace quenvale::auto_sync {

namespace log = support::log;
using core::SyncStatus;

namespace {

// Bounds a single wait when nothing is due; the timeout then finds no next_due and waits again, so
// it starts no run.
constexpr Duration kIdleWait = std::chrono::hours(1);

// Offline, pending and errors that don't need the user pass this test, so those states are tried
// again.
bool skips_automatic_run(const SyncStatus& status) {
  return status.state == core::SyncUiState::paused || !status.enabled || !status.signed_in ||
         status.state == core::SyncUiState::syncing ||
         (status.state == core::SyncUiState::error && core::needs_the_user(status.error_kind));
}

class Loop {
 public:
  Loop(host::Host& app, std::shared_ptr<core::LocalStore> store,
       std::shared_ptr<sync::services::SyncRunCoordinator> coordinator, AutoSyncOptions options)
      : app_(app), store_(std::move(store)), coordinator_(std::move(coordinator)), options_(std::move(options)) {
    // Each default fills only an unset option, so a caller can replace one alone. The clock must
    // be settled before started_ is read from it below.
    if (options_.clock == nullptr) options_.clock = &support::steady_clock();
    if (!options_.wait) {
      options_.wait = [](AutoSyncReceiver& receiver, Duration timeout) { return receiver.recv_timeout(timeout); };
    }
    if (!options_.command) {
      options_.command = [services =
                              commands::application::sync_service::default_sync_run_services()](core::LocalStore& on) {
        static const commands::application::sync_logging::AppSyncCommandLogger logger;
        return commands::application::sync_service::sync_run_once_command(on, *services, logger);
      };
    }
    started_ = options_.clock->now();
  }

  void run(AutoSyncReceiver& receiver) {
    for (;;) {
      const Duration now = elapsed();
      // An overdue time gives a zero wait, not a negative one: due at 15 s and now 16 s yields 0.
      // The timeout is worked out afresh on each pass because a handled signal may have moved
      // next_due.
      const Duration timeout = schedule_.next_due ? std::max(Duration::zero(), *schedule_.next_due - now) : kIdleWait;
      auto [received, signal] = options_.wait(receiver, timeout);
      if (received == support::RecvStatus::closed) return;
      if (received == support::RecvStatus::value && signal) {
        handle(*signal);
        continue;
      }
      // A wait can end before the due time, as an idle one does, so the clock decides and not the
      // timeout.
      if (!schedule_.next_due || elapsed() < *schedule_.next_due) continue;
      // Cleared before the attempt: a started run sets no new time, and the old one, already past,
      // would fire again at once.
      schedule_.next_due.reset();
      attempt();
    }
  }

 private:
  [[nodiscard]] Duration elapsed() const { return options_.clock->now() - started_; }

  void step(AutoSyncOutcome outcome) { auto_sync_schedule_step(schedule_, outcome, elapsed()); }

  void handle(const AutoSyncSignal& signal) {
    if (const auto* kick = std::get_if<AutoSyncKick>(&signal)) {
      if (kick->local_change) {
        auto_sync_local_change(schedule_, elapsed());
      } else {
        // Replaces whatever was due, but leaves the failure count and first_change alone.
        schedule_.next_due = elapsed() + schedule_.startup_delay;
      }
      return;
    }
    if (auto outcome = outcome_of_status(std::get<SyncStatus>(signal))) step(*outcome);
  }

  void attempt() {
    auto status = store_->sync_status();
    if (!status.ok()) {
      log::warn(log::target::kAutoSync, "Cloud Sync automatic run skipped because status could not load error={}",
                status.error().full());
      // An unreadable status counts as a failure, so the next look follows the back-off.
      step(AutoSyncOutcome::failure);
      return;
    }
    if (skips_automatic_run(*status)) {
      log::debug(log::target::kAutoSync, "Cloud Sync automatic run skipped state={} signed_in={} enabled={}",
                 core::to_string(status->state), status->signed_in, status->enabled);
      // A skip books another look after success_interval and resets the failures, where
      // outcome_of_status would stop the schedule for a paused or signed-out status.
      step(AutoSyncOutcome::success);
      return;
    }
    // The run's own status events decide the next time.
    auto started = command_handlers::sync_commands::start_background_sync_command(app_, store_, coordinator_,
                                                                                  "auto_sync", options_.command);
    if (!started.ok()) {
      log::warn(log::target::kAutoSync, "Cloud Sync automatic run did not start elapsed_ms={} error={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count(), started.error().outermost());
      // Nothing is due after this until another signal arrives. first_change stays set, since no
      // run took the change.
      step(AutoSyncOutcome::stop);
      return;
    }
    auto_sync_run_started(schedule_);
  }

  host::Host& app_;
  std::shared_ptr<core::LocalStore> store_;
  std::shared_ptr<sync::services::SyncRunCoordinator> coordinator_;
  AutoSyncOptions options_;
  support::MonotonicTime started_{};
  AutoSyncSchedule schedule_;
};

}  // namespace

void forward_items_changed_event(const AutoSyncSender& sender, const std::string&) {
  static_cast<void>(sender.send(AutoSyncKick{true}));
}

void forward_sync_status_event(const AutoSyncSender& sender, const std::string& payload_json) {
  auto status = SyncStatus::deserialize(payload_json);
  if (!status.ok()) return;
  static_cast<void>(sender.send(std::move(status).value()));
}

// With the default back-off, failures of 0, 1 and 2 give delays of 10, 30 and 60 s, and from 4 on
// the last entry, 300 s, repeats. The delay is picked before the count goes up, so the first
// failure uses the first entry.
void auto_sync_schedule_step(AutoSyncSchedule& schedule, AutoSyncOutcome outcome, Duration now) {
  switch (outcome) {
    case AutoSyncOutcome::success:
      schedule.failures = 0;
      schedule.next_due = now + schedule.success_interval;
      return;
    case AutoSyncOutcome::failure: {
      // The empty case must be tested first, because size() - 1 would wrap round.
      const Duration delay =
          schedule.backoff.empty()
              ? schedule.success_interval
              : schedule.backoff[std::min<std::size_t>(schedule.failures, schedule.backoff.size() - 1)];
      schedule.next_due = now + delay;
      // Wrapping to 0 would bring back the shortest delay.
      if (schedule.failures < std::numeric_limits<std::uint32_t>::max()) ++schedule.failures;
      return;
    }
    case AutoSyncOutcome::stop:
      schedule.failures = 0;
      schedule.next_due.reset();
      return;
  }
}

void auto_sync_local_change(AutoSyncSchedule& schedule, Duration now) {
  if (!schedule.first_change) schedule.first_change = now;
  // With the defaults, a first change at 100 s is due at 110; another at 108 moves that to 118;
  // one at 155 gives min(165, 160) = 160. The result replaces any earlier or later due time.
  schedule.next_due = std::min(now + schedule.local_change_delay, *schedule.first_change + schedule.max_change_wait);
}

void auto_sync_run_started(AutoSyncSchedule& schedule) { schedule.first_change.reset(); }

std::optional<AutoSyncOutcome> outcome_of_status(const SyncStatus& status) {
  if (status.state == core::SyncUiState::syncing) return std::nullopt;
  if (status.state == core::SyncUiState::paused || !status.enabled || !status.signed_in) return AutoSyncOutcome::stop;
  // Must precede the next test, which takes every remaining error as a failure to retry.
  if (status.state == core::SyncUiState::error && core::needs_the_user(status.error_kind)) return AutoSyncOutcome::stop;
  if (status.state == core::SyncUiState::offline || status.state == core::SyncUiState::pending ||
      status.state == core::SyncUiState::error)
    return AutoSyncOutcome::failure;
  return AutoSyncOutcome::success;
}

bool run_last_sync(const std::shared_ptr<core::LocalStore>& store,
                   const std::shared_ptr<sync::services::SyncRunCoordinator>& coordinator, LastSyncOptions options) {
  constexpr auto kTarget = log::target::kAutoSync;
  auto status = store->sync_status();
  if (!status.ok()) {
    log::warn(kTarget, "Cloud Sync last run skipped because status could not load error={}", status.error().full());
    return true;
  }
  if (status->pending_count == 0 || skips_automatic_run(*status)) return true;
  if (!options.command) {
    options.command = [services =
                           commands::application::sync_service::default_sync_run_services()](core::LocalStore& on) {
      static const commands::application::sync_logging::AppSyncCommandLogger logger;
      return commands::application::sync_service::sync_run_once_command(on, *services, logger);
    };
  }
  log::info(kTarget, "Cloud Sync last run before the end pending_count={} limit_ms={}", status->pending_count,
            std::chrono::duration_cast<std::chrono::milliseconds>(options.limit).count());
  // Owned jointly by the caller and the detached thread, which may still use it after the caller
  // has returned. The mutex guards all the other fields.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool abandoned = false;
    std::optional<SyncStatus> final;
  };
  auto shared = std::make_shared<Shared>();
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  // Left running when the limit passes: the program ends under it, as a
  // killed one would, and every write of a run is a transaction.
  std::thread([store, coordinator, shared, command = std::move(options.command), deadline] {
    // The result and the flag change under one lock, so a caller that sees done also sees final.
    const auto finish = [&](std::optional<SyncStatus> final) {
      const std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->final = std::move(final);
      shared->done_changed.notify_all();
    };
    try {
      // A run in flight ends first; this one sends what it left.
      for (;;) {
        auto start = coordinator->begin(*store);
        if (!start.ok()) return finish(std::nullopt);
        if (start->started) break;
        {
          std::unique_lock lock(shared->mutex);
          // Returns without calling finish: the caller wakes at the same deadline by itself.
          if (shared->abandoned || std::chrono::steady_clock::now() >= deadline) return;
          // Serves as a 50 ms pause between tries that releases the mutex, so the caller can set
          // abandoned meanwhile.
          shared->done_changed.wait_for(lock, std::chrono::milliseconds(50));
          if (shared->abandoned) return;
        }
      }
      // Made only once begin has reported a start, and finished before the caller is woken.
      sync::services::SyncRunGuard guard(coordinator);
      auto final = commands::application::sync_status::sync_command_final_status(*store, command);
      guard.finish();
      finish(std::move(final));
    } catch (...) {
      // An exception leaving a thread would terminate the program; here it reads as a run without
      // a final status.
      finish(std::nullopt);
    }
  }).detach();

  std::unique_lock lock(shared->mutex);
  // The predicate covers a finish that came before this wait as well as spurious wake-ups.
  const bool in_time = shared->done_changed.wait_until(lock, deadline, [&] { return shared->done; });
  shared->abandoned = !in_time;
  const auto final = shared->final;
  // Released before the store is queried, so the thread is not held up in finish.
  lock.unlock();
  auto pending = store->count_pending_sync_events();
  // A count that fails is logged as -1.
  const std::int64_t left = pending.ok() ? *pending : -1;
  if (!in_time) {
    log::warn(kTarget, "Cloud Sync last run did not end within {} ms; the program ends with {} changes pending",
              std::chrono::duration_cast<std::chrono::milliseconds>(options.limit).count(), left);
  } else if (final) {
    log::info(kTarget, "Cloud Sync last run ended state={} message={}; {} changes stay pending",
              core::to_string(final->state), final->message, left);
  } else {
    log::warn(kTarget, "Cloud Sync last run could not start; {} changes stay pending", left);
  }
  // Says only that the thread finished in time; a sync that ended in error, or could not start,
  // also gives true.
  return in_time;
}

void run_auto_sync_loop(host::Host& app, AutoSyncReceiver receiver, std::shared_ptr<core::LocalStore> store,
                        std::shared_ptr<sync::services::SyncRunCoordinator> coordinator, AutoSyncOptions options) {
  // The Loop keeps a reference to app, which must outlive this call.
  Loop loop(app, std::move(store), std::move(coordinator), std::move(options));
  loop.run(receiver);
}

}  // namespace quenvale::auto_sync
