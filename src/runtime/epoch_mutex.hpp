// A mutex that belongs to one fork epoch (fork_epoch.hpp). A thread of the parent may hold a lock
// at the moment of a fork and never release it in the child, where that thread does not exist. The
// first lock in a child therefore starts from a fresh, unlocked mutex instead of waiting for the
// parent's for good; the parent's is left as it was, never touched again.
//
// Data that such a lock guards may have been half changed by the parent's thread: `renewed()` says
// (under the lock) that it belongs to the parent, so its owner starts it afresh (the buffers and
// the lead-off state do so when they take their lock).
//
//     rt::epoch_mutex mutex;                 // in place of std::mutex
//     std::lock_guard lock(mutex);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "runtime/fork_epoch.hpp"

namespace tevo::rt {

class epoch_mutex {
 public:
  epoch_mutex() = default;
  epoch_mutex(const epoch_mutex&) = delete;
  epoch_mutex& operator=(const epoch_mutex&) = delete;

  void lock() {
    refresh();
    mutex_.lock();
  }
  bool try_lock() {
    refresh();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

  // Under the lock: true once after the mutex was renewed in a forked child (the data it guards
  // is the parent's). Clears itself.
  bool renewed() noexcept { return std::exchange(renewed_, false); }

 private:
  // The state word: epoch * 2, plus one while a thread of that epoch renews the mutex.
  void refresh() {
    const std::uint64_t now = std::uint64_t{fork_epoch()} * 2;
    std::uint64_t seen = state_.load(std::memory_order_acquire);
    while (seen != now) {
      if (seen == now + 1) {  // another thread of this epoch is renewing it
        std::this_thread::yield();
        seen = state_.load(std::memory_order_acquire);
        continue;
      }
      if (state_.compare_exchange_weak(seen, now + 1, std::memory_order_acq_rel)) {
        new (&mutex_) std::mutex;  // the parent's, perhaps held, is dropped without a destructor
        renewed_ = true;
        state_.store(now, std::memory_order_release);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::atomic<std::uint64_t> state_{std::uint64_t{fork_epoch()} * 2};
  bool renewed_ = false;  // under the lock
};

}  // namespace tevo::rt
