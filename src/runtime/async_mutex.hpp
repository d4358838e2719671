// A mutex whose lock suspends the waiting coroutine instead of blocking a worker thread.
// Waiters get the lock in arrival order; a cancelled waiter leaves the queue.
#pragma once

#include <mutex>

#include <asio/awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tevo::rt {

class async_mutex;

// Holds an async_mutex until destroyed.
class async_lock {
 public:
  async_lock() = default;
  explicit async_lock(async_mutex& m) : m_(&m) {}
  async_lock(async_lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  async_lock& operator=(async_lock&& o) noexcept;
  ~async_lock();

 private:
  async_mutex* m_ = nullptr;
};

class async_mutex {
 public:
  async_mutex() = default;
  async_mutex(const async_mutex&) = delete;
  async_mutex& operator=(const async_mutex&) = delete;

  // Suspends until the lock is ours (not at all when it is free). Throws operation_aborted when cancelled while waiting.
  asio::awaitable<async_lock> lock();
  bool try_lock();
  void unlock();

 private:
  epoch_mutex mutex_;
  wait_queue waiters_{mutex_};
  bool locked_ = false;
};

}  // namespace tevo::rt
