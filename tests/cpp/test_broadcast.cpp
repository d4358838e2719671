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

// ---- what the queue keeps alive ---------------------------------------------------------------

namespace {

// Counts the items alive: what the queue holds once the readers have let go of theirs.
struct counted {
  static inline int alive = 0;
  explicit counted(int v) : value(v) { ++alive; }
  counted(const counted& o) : value(o.value) { ++alive; }
  ~counted() { --alive; }
  int value;
};

int read_all(subscription<counted>& sub) {
  int n = 0;
  for (auto r = sub.try_recv(); r.status == recv_status::item; r = sub.try_recv()) ++n;
  return n;
}

}  // namespace

TEST(BroadcastRelease, ItemsEveryHoldingReaderReadAreReleasedAtOnce) {
  publisher<counted> pub;
  auto fast = pub.subscribe();
  auto slow = pub.subscribe();
  for (int i = 0; i < 100; ++i) pub.publish(counted(i));
  EXPECT_EQ(counted::alive, 100);
  EXPECT_EQ(read_all(fast), 100);
  EXPECT_EQ(counted::alive, 100);  // the slow reader has not read them yet
  EXPECT_EQ(pub.unread(), 100u);   // what the publisher is ahead of its readers by
  for (int i = 0; i < 40; ++i) ASSERT_EQ(slow.try_recv().status, recv_status::item);
  EXPECT_EQ(counted::alive, 60);
  EXPECT_EQ(pub.unread(), 60u);
  {
    auto copy = slow;  // a copy holds from where it was made
    EXPECT_EQ(read_all(slow), 60);
    EXPECT_EQ(counted::alive, 60);
    EXPECT_EQ(pub.unread(), 60u);
  }
  EXPECT_EQ(counted::alive, 0);  // the copy went away unread
  EXPECT_EQ(pub.unread(), 0u);
  // An item a reader holds stays valid; the queue keeps no reference of its own to it.
  pub.publish(counted(7));
  auto r = fast.try_recv();
  ASSERT_EQ(r.status, recv_status::item);
  EXPECT_EQ(r.item.use_count(), 2);  // r and the slow reader's place in the queue
  ASSERT_EQ(slow.try_recv().status, recv_status::item);
  EXPECT_EQ(r.item.use_count(), 1);
  r = {};
  EXPECT_EQ(counted::alive, 0);
}

TEST(BroadcastRelease, PassiveSubscriptionHoldsNothingAndLearnsWhatItMissed) {
  publisher<counted> pub;
  auto passive = pub.subscribe_passive();
  EXPECT_TRUE(pub.publish(counted(1)));  // it keeps the queue open for publishing
  EXPECT_EQ(counted::alive, 0);
  EXPECT_EQ(pub.unread(), 0u);  // nobody will read it: nothing to wait for
  auto reader = pub.subscribe();
  for (int i = 2; i <= 6; ++i) pub.publish(counted(i));
  EXPECT_EQ(counted::alive, 5);
  // Read after all: the item nobody held is missed, the ones the reader still holds are there.
  auto r = passive.try_recv();
  ASSERT_EQ(r.status, recv_status::lagged);
  EXPECT_EQ(r.missed, 1u);
  r = passive.try_recv();
  ASSERT_EQ(r.status, recv_status::item);
  EXPECT_EQ(r.item->value, 2);
  r = {};
  EXPECT_EQ(read_all(reader), 5);
  EXPECT_EQ(counted::alive, 0);
  r = passive.try_recv();
  ASSERT_EQ(r.status, recv_status::lagged);
  EXPECT_EQ(r.missed, 4u);
  EXPECT_EQ(passive.try_recv().status, recv_status::empty);
}

TEST(BroadcastRelease, AnItemIsMadeOnlyForASubscriptionThatReadsIt) {
  publisher<int> pub;
  int made = 0;
  auto make = [&] { return ++made; };
  EXPECT_FALSE(pub.publish_made(make));  // nobody subscribed: not kept, not made
  auto passive = pub.subscribe_passive();
  EXPECT_TRUE(pub.publish_made(make));   // the queue is open, but nobody would read it
  EXPECT_EQ(made, 0);
  auto reader = pub.subscribe();
  EXPECT_TRUE(pub.publish_made(make));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(drain(reader), std::vector<int>{1});
  // The unmade item counts as published: the passive subscription learns it missed it.
  auto r = passive.try_recv();
  ASSERT_EQ(r.status, recv_status::lagged);
  EXPECT_EQ(r.missed, 2u);
}

TEST(BroadcastRelease, AReaderThatFallsBehindStillLosesOnlyPastTheCapacity) {
  // Releasing does not change the lag rule: an unread holding subscription keeps the newest
  // `capacity` items and is told what it lost beyond them, whatever other readers do.
  publisher<counted> pub(8);
  auto fast = pub.subscribe();
  auto slow = pub.subscribe();
  for (int i = 0; i < 20; ++i) {
    pub.publish(counted(i));
    EXPECT_EQ(read_all(fast), 1);
  }
  EXPECT_EQ(counted::alive, 8);
  EXPECT_EQ(pub.unread(), 8u);  // never more than the queue keeps
  auto r = slow.try_recv();
  ASSERT_EQ(r.status, recv_status::lagged);
  EXPECT_EQ(r.missed, 12u);
  r = slow.try_recv();
  ASSERT_EQ(r.status, recv_status::item);
  EXPECT_EQ(r.item->value, 12);
  r = {};
  EXPECT_EQ(read_all(slow), 7);
  EXPECT_EQ(counted::alive, 0);
}

// A queue bounded in bytes keeps the newest items that fit, and a reader that fell behind learns
// how many it lost, as with the item bound. The newest item is always kept, however large.
TEST(BroadcastBytes, AReaderBehindLosesTheOldestPastTheByteBound) {
  struct tcase {
    std::vector<std::size_t> sizes;  // published in order
    std::uint64_t missed;
    const char* what;
  };
  const tcase cases[] = {
      {std::vector<std::size_t>(10, 100), 0, "exactly the bound"},
      {std::vector<std::size_t>(20, 100), 10, "twice the bound: the newest half"},
      {{300, 300, 300, 300}, 1, "three fit"},
      {{10, 10, 5000}, 2, "one larger than the bound: kept alone"},
      {{5000, 10}, 1, "a small one after it"},
      {std::vector<std::size_t>(200, 1), 200 - 64, "the item bound still holds"},
  };
  auto bytes_of = [](const std::string& s) { return s.size(); };
  for (const tcase& c : cases) {
    publisher<std::string> pub(64, 1000, +bytes_of);
    auto sub = pub.subscribe();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) pub.publish(std::string(c.sizes[i], static_cast<char>('a' + i % 26)));
    auto r = sub.try_recv();
    if (c.missed) {
      ASSERT_EQ(r.status, recv_status::lagged) << c.what;
      EXPECT_EQ(r.missed, c.missed) << c.what;
      r = sub.try_recv();
    }
    std::size_t got = 0;
    for (; r.status == recv_status::item; r = sub.try_recv()) {
      EXPECT_EQ(r.item->size(), c.sizes[c.missed + got]) << c.what;
      ++got;
    }
    EXPECT_EQ(c.missed + got, c.sizes.size()) << c.what;
    EXPECT_EQ(r.status, recv_status::empty) << c.what;
  }
}

// Looking at the next item takes nothing; ready() waits for something to look at.
TEST(Broadcast, PeekAndReadyTakeNothing) {
  publisher<int> pub;
  auto sub = pub.subscribe();
  EXPECT_EQ(sub.peek().status, recv_status::empty);
  std::thread producer([p = publisher<int>(pub)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.publish(7);
  });
  tevo::test::spawn([&]() -> asio::awaitable<void> { co_await sub.ready(); }).get();
  producer.join();
  for (int i = 0; i < 2; ++i) {
    auto seen = sub.peek();
    ASSERT_EQ(seen.status, recv_status::item);
    EXPECT_EQ(*seen.item, 7);
  }
  auto taken = sub.try_recv();
  ASSERT_EQ(taken.status, recv_status::item);
  EXPECT_EQ(*taken.item, 7);
  EXPECT_EQ(sub.peek().status, recv_status::empty);
}
