#include "support/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/log.hpp"

namespace quenvale::support {

namespace {

// Shared with the detached workers, so the last one to leave may still touch
// it after the pool itself is gone.
struct PoolState {
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{0};

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        const bool woke = work_ready.wait_for(lock, idle_timeout, [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long: retire
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // release captured state outside the lock
      lock.lock();
    }
    --threads;
    if (threads == 0) all_exited.notify_all();
  }

  static void run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error(log::target::kCommands, "Background task failed error={}", e.what());
    } catch (...) {
      log::error(log::target::kCommands, "Background task failed error={}", "unknown exception");
    }
  }
};

}  // namespace

struct ThreadPool::Impl {
  std::shared_ptr<PoolState> s = std::make_shared<PoolState>();
};

ThreadPool::ThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->s->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->s->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  PoolState& s = *impl_->s;
  std::unique_lock lock(s.mutex);
  s.stopping = true;
  s.work_ready.notify_all();
  s.all_exited.wait(lock, [&] { return s.threads == 0; });
}

void ThreadPool::spawn(std::function<void()> task) {
  PoolState& s = *impl_->s;
  std::lock_guard lock(s.mutex);
  s.queue.push_back(std::move(task));
  // Every queued task beyond the idle workers needs a thread of its own, so a
  // blocking task never holds up one queued behind it while the limit allows.
  if (s.queue.size() > s.idle && s.threads < s.max_threads) {
    ++s.threads;
    try {
      std::thread([state = impl_->s] { state->worker(); }).detach();
    } catch (const std::system_error& e) {
      // The task stays queued for a running worker or the next thread that starts.
      --s.threads;
      log::error(log::target::kCommands, "Could not start a pool thread threads={} error={}", s.threads, e.what());
      s.work_ready.notify_one();
    }
  } else {
    s.work_ready.notify_one();
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(impl_->s->mutex);
  return impl_->s->threads;
}

}  // namespace quenvale::support
