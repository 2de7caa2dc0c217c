#include "support/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace quenvale::support {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunsBlockingTasksConcurrently) {
  ThreadPool pool(8);
  // Each task waits for all the others, so this only finishes when four run at once.
  std::barrier meet(4);
  std::latch done(4);
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      meet.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(pool.thread_count(), 4u);
}

TEST(ThreadPool, SurvivesThrowingTasks) {
  ThreadPool pool(2);
  pool.spawn([] { throw std::runtime_error("boom"); });
  pool.spawn([] { throw 42; });
  std::promise<int> result;
  pool.spawn([&] { result.set_value(7); });
  EXPECT_EQ(result.get_future().get(), 7);
}

TEST(ThreadPool, NeverExceedsItsLimitAndDrainsQueueOnDestruction) {
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    ThreadPool pool(2);
    for (int i = 0; i < 10; ++i) {
      pool.spawn([&, gate] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --running;
        ++finished;
      });
    }
    EXPECT_LE(pool.thread_count(), 2u);
    release.set_value();
  }  // queued tasks still run before the pool is gone
  EXPECT_EQ(finished.load(), 10);
  EXPECT_LE(peak.load(), 2);
}

TEST(ThreadPool, IdleThreadsRetire) {
  ThreadPool pool(4, 1ms);
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  // Poll rather than assert on elapsed time: the worker leaves once idle.
  for (int i = 0; i < 10000 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 0u);

  std::promise<void> again;
  pool.spawn([&] { again.set_value(); });
  again.get_future().wait();  // a retired pool starts a new thread on demand
}

}  // namespace
}  // namespace quenvale::support
