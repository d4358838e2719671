// Process-wide state of the BLE link that a forked child must not share with its parent: the
// parent's threads may have held its locks at the fork, and its bus connection belongs to the
// parent's runtime. A child leaves the parent's state untouched (never freed) and makes its own on
// first use, keeping from the parent only what `carry` copies.
#pragma once

#include <atomic>

#include "runtime/fork_epoch.hpp"

namespace tevo::ble {

template <class T>
class epoch_state {
 public:
  // `carry(parent, fresh)` runs in a forked child, on the parent's state left as it was.
  template <class Carry>
  T& get(Carry carry) {
    entry* e = current_.load(std::memory_order_acquire);
    if (e && rt::same_epoch(e->epoch)) return e->value;
    auto* fresh = new entry;
    if (e) carry(e->value, fresh->value);
    if (current_.compare_exchange_strong(e, fresh, std::memory_order_acq_rel)) return fresh->value;
    delete fresh;  // another thread made this epoch's state first
    return e->value;
  }
  T& get() {
    return get([](T&, T&) {});
  }

 private:
  struct entry {
    unsigned epoch = rt::fork_epoch();
    T value;
  };
  std::atomic<entry*> current_{nullptr};
};

}  // namespace tevo::ble
