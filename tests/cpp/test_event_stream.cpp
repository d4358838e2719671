/*
 * Tests event_stream, a bounded queue that a coroutine drains in batches. batch_taker spawns a
 * single next_batch on its own io_context and only polls it, so `taken` is set only if the batch
 * could complete without waiting. The tests cover dropping the oldest events on overflow, batch
 * limits, close, and held_wakes, which defers the consumer's wake-up until the hold goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ble/event_stream.hpp"

using tevo::ble::event_stream;
using tevo::ble::held_wakes;

namespace {

// A consumer that takes one batch on a context the test runs by hand.
struct batch_taker {
  asio::io_context context{1};
  std::optional<std::vector<int>> taken;

  void start(event_stream<int>& stream, std::size_t max) {
    asio::co_spawn(
        context, [this, &stream, max]() -> asio::awaitable<void> { taken = co_await stream.next_batch(max); },
        asio::detached);
    // poll runs ready handlers and returns without blocking; on an empty stream the coroutine
    // stays suspended.
    context.poll();
  }
};

}  // namespace

TEST(EventStream, ABatchIsTheOldestEventsUpToItsSize) {
  event_stream<int> stream(4);
  // Capacity 4: six pushes drop the two oldest, which leaves 2, 3, 4, 5.
  for (int i = 0; i < 6; ++i) stream.push(i);  // 0 and 1 are dropped
  EXPECT_EQ(stream.take_dropped(), 2u);
  struct {
    std::size_t max;
    std::vector<int> expected;
  } const cases[] = {{3, {2, 3, 4}}, {3, {5}}};
  for (const auto& c : cases) {
    batch_taker consumer;
    consumer.start(stream, c.max);
    ASSERT_TRUE(consumer.taken);
    EXPECT_EQ(*consumer.taken, c.expected);
  }
  stream.close();
  batch_taker last;
  last.start(stream, 3);
  ASSERT_TRUE(last.taken);
  // Once closed and empty, next_batch completes with an empty batch instead of suspending.
  EXPECT_TRUE(last.taken->empty());  // closed and drained
}

TEST(EventStream, PushesUnderHeldWakesWakeTheConsumerOnceAtTheEnd) {
  event_stream<int> stream;
  batch_taker consumer;
  consumer.start(stream, 64);
  ASSERT_FALSE(consumer.taken);  // waiting: the stream is empty
  {
    held_wakes hold;
    for (int i = 0; i < 3; ++i) stream.push(i);
    consumer.context.poll();
    EXPECT_FALSE(consumer.taken);  // not woken while the pushes are held
  }
  consumer.context.poll();
  ASSERT_TRUE(consumer.taken);
  EXPECT_EQ(*consumer.taken, (std::vector<int>{0, 1, 2}));  // everything pushed, in one batch
}

TEST(EventStream, ClosingWakesAConsumerWhoseWakeIsHeld) {
  event_stream<int> stream;
  batch_taker consumer;
  consumer.start(stream, 64);
  {
    held_wakes hold;
    stream.push(7);
    stream.close();
  }
  consumer.context.poll();
  ASSERT_TRUE(consumer.taken);
  EXPECT_EQ(*consumer.taken, std::vector<int>{7});
}
