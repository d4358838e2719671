/*
 * Tests async_mutex on the runtime. The cases are mutual exclusion among coroutines that suspend
 * while holding the lock, try_lock, hand-over of a released lock to a queued waiter, and removal
 * of a cancelled waiter. The coroutines are spawned through spawn or co_spawn, and the test thread
 * blocks on futures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "support/run_async.hpp"

using tevo::rt::async_mutex;

TEST(AsyncMutex, SerialisesCoroutinesWithoutBlockingWorkers) {
  auto m = std::make_shared<async_mutex>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto max_inside = std::make_shared<std::atomic<int>>(0);
  // The counter is read before a suspension and written after it, so any overlap between holders
  // would lose increments and fall short of 3200.
  auto counter = std::make_shared<long>(0);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 16; ++t)
    tasks.push_back(tevo::test::spawn([=]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto lock = co_await m->lock();
        int now = ++*inside;
        if (now > *max_inside) *max_inside = now;
        long v = *counter;
        // i % 3 gives waits of 0, 1 or 2 microseconds, which varies the interleavings.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 3));
        co_await t.async_wait(asio::use_awaitable);  // suspend while holding the lock
        *counter = v + 1;
        --*inside;
      }
    }));
  for (auto& f : tasks) f.get();
  EXPECT_EQ(*counter, 16 * 200);
  EXPECT_EQ(*max_inside, 1);
}

TEST(AsyncMutex, TryLockAndHandOver) {
  async_mutex m;
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  auto waiting = tevo::test::spawn([&]() -> asio::awaitable<void> { auto l = co_await m.lock(); });
  // The sleep lets the waiter queue. It cannot finish while the lock is held, so its future must
  // still be pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  m.unlock();  // hands the lock to the waiter, which then releases it
  waiting.get();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  async_mutex m;
  ASSERT_TRUE(m.try_lock());
  auto strand = asio::make_strand(tevo::rt::executor());
  asio::cancellation_signal signal;
  std::promise<bool> aborted;
  // Spawned on a named strand so that the cancellation can be emitted on that same strand.
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> { auto l = co_await m.lock(); },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { aborted.set_value(e != nullptr); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Emitted from the strand rather than the test thread, so the signal is not used concurrently
  // with the waiting operation.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  // A non-null exception means the wait ended in an error rather than acquiring the lock.
  EXPECT_TRUE(aborted.get_future().get());
  m.unlock();
  // If the cancelled waiter had stayed queued, unlock would have handed the lock to it and
  // try_lock would fail.
  EXPECT_TRUE(m.try_lock());  // nobody was handed the lock
  m.unlock();
}
