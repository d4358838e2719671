// A process-wide object of the current fork epoch: made on first use, and made again on first use
// in a forked child, where the parent's (its threads, a lock one of them held) is left untouched.
// Never destroyed: module threads may use it until the process ends.
//
//     pool& the_pool() {
//       static auto* pools = new rt::per_epoch<pool>;
//       return pools->get();
//     }
#pragma once

#include <atomic>
#include <mutex>

#include "runtime/epoch_mutex.hpp"
#include "runtime/fork_epoch.hpp"

namespace tevo::rt {

template <class T>
class per_epoch {
 public:
  per_epoch() = default;
  // Process-wide ones are never destroyed; one that is frees this epoch's object (a parent's, left
  // in a child, stays as it was).
  ~per_epoch() { delete current_.load(std::memory_order_acquire); }
  per_epoch(const per_epoch&) = delete;
  per_epoch& operator=(const per_epoch&) = delete;

  // This epoch's object; the first call of the epoch makes it (T's default constructor).
  T& get() {
    entry* e = current_.load(std::memory_order_acquire);
    if (e && same_epoch(e->epoch)) return e->value;
    std::lock_guard lock(create_);
    e = current_.load(std::memory_order_relaxed);
    if (!e || !same_epoch(e->epoch)) {
      e = new entry(fork_epoch());
      current_.store(e, std::memory_order_release);
    }
    return e->value;
  }

  // The same; in a forked child, `carry(parent, fresh)` first copies what the child keeps of the
  // parent's object (left as it was otherwise).
  template <class Carry>
  T& get(Carry carry) {
    entry* e = current_.load(std::memory_order_acquire);
    if (e && same_epoch(e->epoch)) return e->value;
    std::lock_guard lock(create_);
    entry* parent = current_.load(std::memory_order_relaxed);
    if (parent && same_epoch(parent->epoch)) return parent->value;
    e = new entry(fork_epoch());
    if (parent) carry(parent->value, e->value);
    current_.store(e, std::memory_order_release);
    return e->value;
  }

 private:
  struct entry {
    explicit entry(unsigned e) : epoch(e) {}
    const unsigned epoch;
    T value{};
  };
  std::atomic<entry*> current_{nullptr};
  epoch_mutex create_;
};

}  // namespace tevo::rt
