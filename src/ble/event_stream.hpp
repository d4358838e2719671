// A bounded stream of events from one producer side to one consumer: the producer pushes and
// closes, the consumer awaits the next event, or nothing once the stream is closed and drained.
// Nothing can make D-Bus signals wait, so a full stream drops its oldest event and counts it; the
// consumer takes the count and reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tevo::ble {

// Events a stream holds before it drops its oldest: at the cap's notification rate, seconds of
// backlog for a callback that falls behind, and a bounded few megabytes.
inline constexpr std::size_t event_stream_capacity = 16384;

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
    if (w) w->complete({});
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
    for (;;) {
      {
        // Events already queued are taken without a round through the executor.
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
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
