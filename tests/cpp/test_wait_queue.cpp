#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"
#include "support/run_async.hpp"

using tevo::rt::wait_queue;

namespace {

struct gate {
  std::mutex mutex;
  wait_queue waiters{mutex};
};

}  // namespace

TEST(WaitQueue, WaitersCompletedWhileTheyQueueResumeSafely) {
  auto g = std::make_shared<gate>();
  std::atomic<bool> stop{false};
  // Completes each waiter as soon as it is queued, so the waiting coroutine may resume on another
  // worker (and end the round that owns its cancellation slot) while its wait is still starting.
  std::thread waker([&] {
    while (!stop.load()) {
      std::shared_ptr<tevo::rt::detail::waiter> w;
      {
        std::lock_guard lock(g->mutex);
        w = g->waiters.take_one();
      }
      if (w) w->complete({});
    }
  });
  constexpr int tasks = 8, rounds = 2000;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    // On the pool itself, not a strand: the completion may resume the coroutine on another worker
    // while the thread that started the wait is still inside async_wait.
    asio::co_spawn(
        tevo::rt::executor(),
        [g]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            // A fresh cancellation slot each round: the frame holding it ends with the round.
            asio::cancellation_signal signal;
            co_await g->waiters.async_wait([] { return false; },
                                           asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
          }
        },
        [finished](std::exception_ptr e) {
          if (e)
            finished->set_exception(e);
          else
            finished->set_value();
        });
  }
  for (auto& f : done) f.get();
  stop = true;
  waker.join();
}

TEST(WaitQueue, CancelledWaiterCompletesWithAbortedAndLeavesTheQueue) {
  auto g = std::make_shared<gate>();
  auto strand = asio::make_strand(tevo::rt::executor());
  asio::cancellation_signal signal;
  auto outcome = tevo::test::spawn_cancellable(strand, signal, [g]() -> asio::awaitable<void> {
    co_await g->waiters.async_wait([] { return false; }, asio::use_awaitable);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(outcome.get(), asio::error::operation_aborted);
  std::lock_guard lock(g->mutex);
  EXPECT_EQ(g->waiters.take_one(), nullptr);
}
