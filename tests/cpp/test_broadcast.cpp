#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "runtime/broadcast.hpp"
#include "support/run_async.hpp"

using tevo::rt::publisher;
using tevo::rt::recv_status;
using tevo::rt::subscription;

namespace {

std::vector<int> drain(subscription<int>& sub) {
  std::vector<int> out;
  for (;;) {
    auto r = sub.try_recv();
    if (r.status != recv_status::item) break;
    out.push_back(*r.item);
  }
  return out;
}

}  // namespace

TEST(Broadcast, SubscriberSeesOnlyLaterItemsInOrder) {
  publisher<int> pub;
  pub.publish(1);
  auto sub = pub.subscribe();
  pub.publish(2);
  pub.publish(3);
  EXPECT_EQ(drain(sub), (std::vector<int>{2, 3}));
  EXPECT_EQ(sub.try_recv().status, recv_status::empty);
}

TEST(Broadcast, EverySubscriberGetsEveryItem) {
  publisher<int> pub;
  std::vector<subscription<int>> subs;
  for (int i = 0; i < 5; ++i) subs.push_back(pub.subscribe());
  for (int i = 0; i < 100; ++i) pub.publish(i);
  for (auto& s : subs) {
    auto got = drain(s);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 99);
  }
}

TEST(Broadcast, LaggingSubscriberLosesOldestAndLearnsHowMany) {
  struct tcase {
    std::size_t capacity;
    int published;
    std::uint64_t missed;
    int first_after;
  };
  for (auto c : {tcase{4, 4, 0, 0}, tcase{4, 5, 1, 1}, tcase{4, 10, 6, 6}, tcase{16384, 16385, 1, 1},
                 tcase{16384, 20000, 20000 - 16384, 20000 - 16384}}) {
    publisher<int> pub(c.capacity);
    auto sub = pub.subscribe();
    for (int i = 0; i < c.published; ++i) pub.publish(i);
    auto r = sub.try_recv();
    if (c.missed) {
      ASSERT_EQ(r.status, recv_status::lagged) << c.published;
      EXPECT_EQ(r.missed, c.missed);
      r = sub.try_recv();
    }
    ASSERT_EQ(r.status, recv_status::item);
    EXPECT_EQ(*r.item, c.first_after);
    auto rest = drain(sub);
    EXPECT_EQ(rest.size(), std::min<std::size_t>(c.capacity, c.published) - 1);
  }
}

TEST(Broadcast, EndsWhenLastPublisherIsGoneAfterDeliveringTheRest) {
  auto pub = std::make_unique<publisher<int>>();
  auto copy = std::make_unique<publisher<int>>(*pub);
  auto sub = pub->subscribe();
  pub->publish(7);
  pub.reset();
  EXPECT_EQ(*sub.try_recv().item, 7);
  EXPECT_EQ(sub.try_recv().status, recv_status::empty);  // a copy still publishes
  copy.reset();
  EXPECT_EQ(sub.try_recv().status, recv_status::closed);
}

TEST(Broadcast, WaitingSubscribersAreWokenAcrossThreads) {
  constexpr int subscribers = 4, items = 20000;
  publisher<int> pub(items);  // room for everything: this test is about wake-ups, not lag
  std::vector<std::future<long>> sums;
  for (int s = 0; s < subscribers; ++s) {
    sums.push_back(tevo::test::spawn([sub = pub.subscribe()]() mutable -> asio::awaitable<long> {
      long sum = 0;
      for (;;) {
        auto r = co_await sub.recv();
        if (r.status == recv_status::closed) co_return sum;
        EXPECT_EQ(r.status, recv_status::item);
        if (r.item) sum += *r.item;
      }
    }));
  }
  std::thread producer([p = publisher<int>(pub)]() mutable {
    for (int i = 1; i <= items; ++i) p.publish(i);
  });
  producer.join();
  { auto gone = std::move(pub); }
  for (auto& f : sums) EXPECT_EQ(f.get(), long(items) * (items + 1) / 2);
}

TEST(Broadcast, CancelledWaitLosesNothing) {
  publisher<int> pub;
  auto sub = std::make_shared<subscription<int>>(pub.subscribe());
  auto strand = asio::make_strand(tevo::rt::executor());
  asio::cancellation_signal signal;
  auto cancelled =
      tevo::test::spawn_cancellable(strand, signal, [sub]() -> asio::awaitable<void> { co_await sub->recv(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(cancelled.get(), asio::error::operation_aborted);
  pub.publish(5);
  auto r = tevo::test::run([sub]() -> asio::awaitable<tevo::rt::received<int>> { co_return co_await sub->recv(); });
  ASSERT_EQ(r.status, recv_status::item);
  EXPECT_EQ(*r.item, 5);
}

TEST(Broadcast, PublishingWithoutASubscriberReportsItAndKeepsNothing) {
  publisher<int> pub;
  EXPECT_FALSE(pub.publish(1));
  {
    auto sub = pub.subscribe();
    auto copy = sub;                 // copies count as subscribers of their own
    auto moved = std::move(copy);
    subscription<int> assigned;
    assigned = moved;
    EXPECT_TRUE(pub.publish(2));
    EXPECT_EQ(drain(sub), (std::vector<int>{2}));
    EXPECT_EQ(drain(assigned), (std::vector<int>{2}));
  }
  EXPECT_FALSE(pub.publish(3));
  auto late = pub.subscribe();
  EXPECT_TRUE(pub.publish(4));
  EXPECT_EQ(drain(late), (std::vector<int>{4}));
}
