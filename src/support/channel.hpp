/*
 * Carries values from many threads to one receiver through a queue that a single mutex guards.
 * make_channel builds the shared state and returns the first sender together with the receiver;
 * further senders come from copying. Each send queues a value and wakes the receiver, and the
 * destruction of the last sender wakes it too, which is how a blocked recv learns that nothing
 * more will come. Once the receiver is destroyed, send drops its value and returns false.
 */
#pragma once
// Unbounded multi-producer channel that closes when the last sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenvale::support {

enum class RecvStatus { value, timeout, closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Counts the Sender objects that still hold the state; zero means closed. Guarded by mutex.
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  // Delegates to the registering constructor, so a copy is counted too.
  Sender(const Sender& other) : Sender(other.state_) {}
  // Moving empties the source's pointer, so its destructor skips the decrement and the count stays
  // right.
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }
  // False when the receiver is gone.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // Blocks until a value arrives or every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    // Values queued before the last sender went are still delivered; closure shows only once the
    // queue is empty.
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  template <class Rep, class Period>
  std::pair<RecvStatus, std::optional<T>> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return {RecvStatus::timeout, std::nullopt};
    }
    auto v = pop_locked();
    // The wait ended without a timeout, so an empty pop means that no sender is left.
    return {v ? RecvStatus::value : RecvStatus::closed, std::move(v)};
  }

  // An empty result does not tell an empty channel from a closed one.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

 private:
  // The caller must hold the mutex.
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quenvale::support
