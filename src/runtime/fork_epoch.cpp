#include "runtime/fork_epoch.hpp"

#include <pthread.h>

#include <atomic>

namespace tevo::rt {

namespace {

std::atomic<unsigned> g_epoch{0};

void next_epoch() { g_epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any state of an epoch can exist.
const bool g_registered = pthread_atfork(nullptr, nullptr, next_epoch) == 0;

}  // namespace

unsigned fork_epoch() noexcept {
  (void)g_registered;
  return g_epoch.load(std::memory_order_relaxed);
}

}  // namespace tevo::rt
