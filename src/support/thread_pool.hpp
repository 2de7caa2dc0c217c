#pragma once
// An elastic pool for blocking work: threads are started on demand up to a
// limit and retire after an idle period. Tasks are detached; nothing waits
// for them unless the caller keeps the future.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quenvale::support {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads = 64, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ThreadPool();  // waits for running tasks; queued tasks still run
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // An exception escaping a task is caught and reported; it never ends the process.
  void spawn(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::support
