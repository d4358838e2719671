// Suspended operations that wait for state other threads change under one mutex: the building
// block of the async mutex and the broadcast queue.
//
// A wait is an Asio asynchronous operation (so `co_await q.async_wait(..., asio::use_awaitable)`
// works) that supports per-operation cancellation: a cancelled waiter leaves the queue and
// completes with operation_aborted. Completions are always queued on the waiter's executor, never
// run inline under the caller's lock. They are queued as continuations: woken by a runtime worker
// (a publisher on a receive loop, an unlocking body), the waiter runs on that same worker once its
// current handler returns, instead of waking another worker for it.
//
// A forked child never completes the parent's waiters: their executors and handlers belong to the
// parent's threads. It forgets them instead (epoch_mutex.hpp).
//
// Cancellation slots are not thread safe: emit cancellation on the strand the waiting coroutine
// runs on (the awaitable bridge spawns each body on a strand of its own for this reason).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>

#include "runtime/epoch_mutex.hpp"

namespace tevo::rt {

class wait_queue;

namespace detail {

class waiter : public std::enable_shared_from_this<waiter> {
 public:
  virtual ~waiter() = default;
  // Queues the completion on the waiter's executor. Call once, after unlocking.
  virtual void complete(std::error_code ec) = 0;
  bool queued = false;  // guarded by the queue's mutex
};

template <class Handler>
class waiter_impl final : public waiter {
 public:
  explicit waiter_impl(Handler h)
      : handler_(std::move(h)), slot_(asio::get_associated_cancellation_slot(handler_)) {}

  void arm_cancellation(wait_queue& q);

  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    auto self = std::static_pointer_cast<waiter_impl>(shared_from_this());
    asio::defer(ex, [self, ec]() mutable {
      self->slot_.clear();
      std::move(self->handler_)(ec);
    });
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

}  // namespace detail

class wait_queue {
 public:
  explicit wait_queue(epoch_mutex& m) : mutex_(m) {}
  explicit wait_queue(std::mutex& m) : mutex_(m) {}
  wait_queue(const wait_queue&) = delete;
  wait_queue& operator=(const wait_queue&) = delete;

  // Starts a wait. `try_now` is called under the mutex; when it returns true the wait completes
  // at once, otherwise the waiter joins the queue until take_one/take_all hands it a completion.
  template <class TryNow, class Token>
  auto async_wait(TryNow try_now, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler, TryNow try_now) {
          using impl = detail::waiter_impl<std::decay_t<decltype(handler)>>;
          auto w = std::make_shared<impl>(std::move(handler));
          bool ready;
          {
            std::lock_guard lock(mutex_);
            forget_other_epoch();
            ready = try_now();
            if (!ready) {
              // Armed before the waiter is visible: once it is queued and the lock released,
              // another thread may complete it and the waiting coroutine (whose frame holds this
              // lambda and the cancellation state) may already be gone.
              w->arm_cancellation(*this);
              w->queued = true;
              waiters_.push_back(w);
            }
          }
          // Nothing shared is read after the unlock; only the local `w`.
          if (ready) w->complete({});
        },
        token, std::move(try_now));
  }

  // Under the mutex: removes the oldest waiter (null when none).
  std::shared_ptr<detail::waiter> take_one() {
    forget_other_epoch();
    if (waiters_.empty()) return nullptr;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    return w;
  }

  // Under the mutex: removes every waiter.
  std::vector<std::shared_ptr<detail::waiter>> take_all() {
    forget_other_epoch();
    std::vector<std::shared_ptr<detail::waiter>> out(std::make_move_iterator(waiters_.begin()),
                                                     std::make_move_iterator(waiters_.end()));
    waiters_.clear();
    for (auto& w : out) w->queued = false;
    return out;
  }

  // Without the mutex: completes what take_one/take_all returned.
  static void complete_all(std::vector<std::shared_ptr<detail::waiter>>& ws, std::error_code ec = {}) {
    for (auto& w : ws) w->complete(ec);
    ws.clear();
  }

  // Called from a cancellation handler.
  void cancel(const std::shared_ptr<detail::waiter>& w) {
    {
      std::lock_guard lock(mutex_);
      forget_other_epoch();
      if (!w->queued) return;  // already handed a completion
      w->queued = false;
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (*it == w) {
          waiters_.erase(it);
          break;
        }
    }
    w->complete(asio::error::operation_aborted);
  }

 private:
  // Under the mutex: in a forked child, the parent's waiters are left where they are (their
  // handlers would run, or be destroyed, on executors of the parent's threads).
  void forget_other_epoch() {
    if (same_epoch(epoch_)) return;
    epoch_ = fork_epoch();
    new (&waiters_) std::deque<std::shared_ptr<detail::waiter>>;
  }

  // The owner's mutex, of either kind.
  class mutex_ref {
   public:
    explicit mutex_ref(epoch_mutex& m) : m_(&m), lock_(&lock_as<epoch_mutex>), unlock_(&unlock_as<epoch_mutex>) {}
    explicit mutex_ref(std::mutex& m) : m_(&m), lock_(&lock_as<std::mutex>), unlock_(&unlock_as<std::mutex>) {}
    void lock() { lock_(m_); }
    void unlock() { unlock_(m_); }

   private:
    template <class M>
    static void lock_as(void* m) { static_cast<M*>(m)->lock(); }
    template <class M>
    static void unlock_as(void* m) { static_cast<M*>(m)->unlock(); }
    void* m_;
    void (*lock_)(void*);
    void (*unlock_)(void*);
  };

  mutex_ref mutex_;
  std::deque<std::shared_ptr<detail::waiter>> waiters_;
  unsigned epoch_ = fork_epoch();
};

template <class Handler>
void detail::waiter_impl<Handler>::arm_cancellation(wait_queue& q) {
  if (!slot_.is_connected()) return;
  std::weak_ptr<waiter> weak = weak_from_this();
  slot_.assign([&q, weak](asio::cancellation_type) {
    if (auto w = weak.lock()) q.cancel(w);
  });
}

}  // namespace tevo::rt
