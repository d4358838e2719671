// A bounded stream of events from one producer side to one consumer: the producer pushes and
// closes, the consumer awaits the next event (or the next few), or nothing once the stream is
// closed and drained. Nothing can make D-Bus signals wait, so a full stream drops its oldest event
// and counts it; the consumer takes the count and reports it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tevo::ble {

// Events a stream holds before it drops its oldest: at the cap's notification rate, seconds of
// backlog for a callback that falls behind, and a bounded few megabytes.
inline constexpr std::size_t event_stream_capacity = 16384;

// While one lives on a thread, the consumers that pushes on this thread wake are woken only when
// it ends: a producer that pushes what one read brought wakes each consumer once, and the
// consumer takes all of it in one go.
class held_wakes {
 public:
  held_wakes() : previous_(std::exchange(current_, this)) {}
  ~held_wakes() {
    current_ = previous_;
    rt::wait_queue::complete_all(waiters_);
  }
  held_wakes(const held_wakes&) = delete;
  held_wakes& operator=(const held_wakes&) = delete;

  // Completes `w` now, or when the innermost held_wakes of this thread ends.
  static void wake(std::shared_ptr<rt::detail::waiter> w) {
    if (current_) {
      current_->waiters_.push_back(std::move(w));
    } else {
      w->complete({});
    }
  }

 private:
  static inline thread_local held_wakes* current_ = nullptr;
  held_wakes* previous_;
  std::vector<std::shared_ptr<rt::detail::waiter>> waiters_;
};

template <class T>
class event_stream {
 public:
  explicit event_stream(std::size_t capacity = event_stream_capacity) : capacity_(capacity ? capacity : 1) {}

  // False once the stream is closed: the event is dropped.
  bool push(T item) {
    std::shared_ptr<rt::detail::waiter> w;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        items_.pop_front();
        ++dropped_;
      }
      items_.push_back(std::move(item));
      w = waiters_.take_one();
    }
    if (w) held_wakes::wake(std::move(w));
    return true;
  }

  void close() {
    std::vector<std::shared_ptr<rt::detail::waiter>> ws;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ws = waiters_.take_all();
    }
    rt::wait_queue::complete_all(ws);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Events dropped since the last call, for the consumer to report.
  std::uint64_t take_dropped() {
    std::lock_guard lock(mutex_);
    std::uint64_t n = dropped_;
    dropped_ = 0;
    return n;
  }

  // The next event; nothing when the stream is closed and every event was taken.
  asio::awaitable<std::optional<T>> next() {
    std::vector<T> one = co_await next_batch(1);
    if (one.empty()) co_return std::nullopt;
    co_return std::move(one.front());
  }

  // The oldest events, at most `max` (at least one); none when the stream is closed and every
  // event was taken.
  asio::awaitable<std::vector<T>> next_batch(std::size_t max) {
    std::vector<T> out;
    for (;;) {
      {
        // Events already queued are taken without a round through the executor.
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          const std::size_t n = std::min(items_.size(), max ? max : 1);
          out.reserve(n);
          for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
          }
          co_return out;
        }
        if (closed_) co_return out;
      }
      co_await waiters_.async_wait([this] { return !items_.empty() || closed_; }, asio::use_awaitable);
    }
  }

 private:
  mutable std::mutex mutex_;
  rt::wait_queue waiters_{mutex_};
  std::deque<T> items_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace tevo::ble
