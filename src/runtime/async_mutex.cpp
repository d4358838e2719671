#include "runtime/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace tevo::rt {

async_lock& async_lock::operator=(async_lock&& o) noexcept {
  if (this != &o) {
    if (m_) m_->unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

async_lock::~async_lock() {
  if (m_) m_->unlock();
}

asio::awaitable<async_lock> async_mutex::lock() {
  // Free: taken without a trip through the executor (no waiter can be queued while it is free).
  if (try_lock()) co_return async_lock(*this);
  // A waiter that is woken receives the lock directly from unlock(), so there is no re-check.
  co_await waiters_.async_wait(
      [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      asio::use_awaitable);
  co_return async_lock(*this);
}

bool async_mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void async_mutex::unlock() {
  std::shared_ptr<detail::waiter> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.take_one();
    if (!next) locked_ = false;  // otherwise ownership passes straight to the next waiter
  }
  if (next) next->complete({});
}

}  // namespace tevo::rt
