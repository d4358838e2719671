// A publish-subscribe queue: any number of publishers and subscribers; each subscriber sees every
// item published after it subscribed, in order. The queue keeps the newest `capacity` items; a
// subscriber that falls further behind loses the oldest ones and is told how many it missed. When
// the last publisher is gone, subscribers that have caught up learn that the queue has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tevo::rt {

inline constexpr std::size_t queue_capacity = 16384;

enum class recv_status { item, lagged, closed, empty };

template <class T>
struct received {
  recv_status status = recv_status::empty;
  std::shared_ptr<const T> item;  // set for recv_status::item
  std::uint64_t missed = 0;       // set for recv_status::lagged
};

namespace detail {

template <class T>
struct broadcast_state {
  explicit broadcast_state(std::size_t cap) : capacity(cap), ring(cap) {}

  // Under the mutex.
  bool poll(std::uint64_t& next, received<T>& out) {
    if (next_seq - next > capacity) {
      std::uint64_t oldest = next_seq - capacity;
      out = {recv_status::lagged, nullptr, oldest - next};
      next = oldest;
      return true;
    }
    if (next < next_seq) {
      out = {recv_status::item, ring[next % capacity], 0};
      ++next;
      return true;
    }
    if (publishers == 0) {
      out = {recv_status::closed, nullptr, 0};
      return true;
    }
    return false;
  }

  const std::size_t capacity;
  epoch_mutex mutex;  // a forked child does not wait for a lock the parent's threads held
  wait_queue waiters{mutex};
  std::vector<std::shared_ptr<const T>> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next item published
  std::size_t publishers = 0;
  std::size_t subscribers = 0;
};

}  // namespace detail

template <class T>
class subscription;

// The publishing end. Copies share the queue; the queue ends when the last copy is gone.
template <class T>
class publisher {
 public:
  explicit publisher(std::size_t capacity = queue_capacity)
      : s_(std::make_shared<detail::broadcast_state<T>>(capacity)) {
    s_->publishers = 1;
  }
  publisher(const publisher& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->publishers;
  }
  publisher& operator=(const publisher& o) {
    if (this != &o) {
      publisher copy(o);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  publisher(publisher&& o) noexcept : s_(std::move(o.s_)) {}  // the count moves with it
  ~publisher() { release(); }

  // Publishes to every current subscriber; never blocks. False when there is no subscriber: the
  // item is then not kept.
  bool publish(std::shared_ptr<const T> item) {
    std::vector<std::shared_ptr<detail::waiter>> wake;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->subscribers == 0) return false;
      s_->ring[s_->next_seq % s_->capacity] = std::move(item);
      ++s_->next_seq;
      wake = s_->waiters.take_all();
    }
    wait_queue::complete_all(wake);
    return true;
  }
  bool publish(T item) { return publish(std::make_shared<const T>(std::move(item))); }

  // Identifies the queue: equal for every publisher and subscription of one queue.
  const void* queue_id() const noexcept { return s_.get(); }

  subscription<T> subscribe() const;

 private:
  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::waiter>> wake;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->publishers == 0) wake = s_->waiters.take_all();
    }
    wait_queue::complete_all(wake);
  }

  std::shared_ptr<detail::broadcast_state<T>> s_;
  template <class>
  friend class subscription;
};

// One subscriber's position in the queue. One reader at a time (guard it with an async_mutex
// when several tasks share it).
template <class T>
class subscription {
 public:
  subscription() = default;
  subscription(const subscription& o) : s_(o.s_), next_(o.next_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->subscribers;
    }
  }
  subscription(subscription&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  subscription& operator=(subscription o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~subscription() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    --s_->subscribers;
  }

  // Waits for the next item, a lag report or the end of the queue. Throws operation_aborted when
  // cancelled while waiting; no item is lost by a cancelled wait.
  asio::awaitable<received<T>> recv() {
    // Items already there are taken without suspending.
    if (received<T> ready = try_recv(); ready.status != recv_status::empty) co_return ready;
    for (;;) {
      received<T> out;
      bool got = false;
      co_await s_->waiters.async_wait(
          [&] {
            got = s_->poll(next_, out);
            return got;
          },
          asio::use_awaitable);
      if (got) co_return out;
    }
  }

  // Never waits: recv_status::empty when nothing is there yet.
  received<T> try_recv() {
    received<T> out;
    std::lock_guard lock(s_->mutex);
    s_->poll(next_, out);
    return out;
  }

  // Another subscription of the same queue, starting at the newest position.
  subscription resubscribe() const {
    std::lock_guard lock(s_->mutex);
    return subscription(s_, s_->next_seq);
  }

 private:
  // Under the queue's mutex.
  subscription(std::shared_ptr<detail::broadcast_state<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {
    ++s_->subscribers;
  }

  std::shared_ptr<detail::broadcast_state<T>> s_;
  std::uint64_t next_ = 0;
  friend class publisher<T>;
};

template <class T>
subscription<T> publisher<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  return subscription<T>(s_, s_->next_seq);
}

}  // namespace tevo::rt
