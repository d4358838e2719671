#include <gtest/gtest.h>

#include <atomic>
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

// A counter that coroutines wait on; a waker thread completes waiters as soon as they queue, so
// each waiting coroutine may resume (and free its frame) while its wait is still being started.
struct gate {
  std::mutex mutex;
  wait_queue waiters{mutex};
  long tickets = 0;
};

}  // namespace

TEST(WaitQueue, WaitersCompletedWhileTheyQueueResumeSafely) {
  auto g = std::make_shared<gate>();
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop.load()) {
      std::vector<std::shared_ptr<tevo::rt::detail::waiter>> wake;
      {
        std::lock_guard lock(g->mutex);
        ++g->tickets;
        wake = g->waiters.take_all();
      }
      wait_queue::complete_all(wake);
    }
  });
  constexpr int tasks = 8, rounds = 2000;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t)
    done.push_back(tevo::test::spawn([g]() -> asio::awaitable<void> {
      for (int i = 0; i < rounds; ++i) {
        // A fresh cancellation slot each round: the frame holding it ends with the round.
        asio::cancellation_signal signal;
        bool took = false;
        co_await g->waiters.async_wait(
            [&] {
              if (g->tickets == 0) return false;
              --g->tickets;
              took = true;
              return true;
            },
            asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
        (void)took;
      }
    }));
  for (auto& f : done) f.get();
  stop = true;
  waker.join();
}

TEST(WaitQueue, CancelledWaiterCompletesWithAbortedAndLeavesTheQueue) {
  auto g = std::make_shared<gate>();
  auto strand = asio::make_strand(tevo::rt::executor());
  asio::cancellation_signal signal;
  std::promise<std::error_code> outcome;
  asio::co_spawn(
      strand,
      [g]() -> asio::awaitable<void> {
        co_await g->waiters.async_wait([] { return false; }, asio::use_awaitable);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        std::error_code ec;
        try {
          if (e) std::rethrow_exception(e);
        } catch (const std::system_error& err) {
          ec = err.code();
        }
        outcome.set_value(ec);
      }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(outcome.get_future().get(), asio::error::operation_aborted);
  std::lock_guard lock(g->mutex);
  EXPECT_EQ(g->waiters.take_one(), nullptr);
}
