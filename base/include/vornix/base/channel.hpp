#pragma once

// Unbounded multi-producer single-consumer channel. Senders are copied freely; when the last one
// is gone, the receiver drains what is queued and then learns `Disconnected`. Sending never blocks
// and fails only when the receiver is gone (the value comes back to the caller).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornix_base {

enum class RecvError { Timeout, Disconnected };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value`; gives it back when the receiver is gone.
  std::expected<void, T> send(T value) const {
    {
      std::lock_guard hold(shared_->mutex);
      if (!shared_->receiver_alive) return std::unexpected(std::move(value));
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void add_sender() {
    std::lock_guard hold(shared_->mutex);
    ++shared_->senders;
  }

  void drop() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard hold(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard hold(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
  }

  // Waits for the next value; `Disconnected` once the queue is empty and every sender is gone.
  std::expected<T, RecvError> recv() {
    std::unique_lock hold(shared_->mutex);
    shared_->ready.wait(hold, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(hold);
  }

  // As `recv`, giving up with `Timeout` after `timeout`.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock hold(shared_->mutex);
    const bool woken = shared_->ready.wait_for(
        hold, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!woken) return std::unexpected(RecvError::Timeout);
    return take(hold);
  }

  // The next value if one is queued now; `Timeout` stands for "nothing yet".
  std::expected<T, RecvError> try_recv() {
    std::unique_lock hold(shared_->mutex);
    if (shared_->queue.empty() && shared_->senders > 0) return std::unexpected(RecvError::Timeout);
    return take(hold);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vornix_base
