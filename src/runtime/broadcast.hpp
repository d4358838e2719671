// A publish-subscribe queue: any number of publishers and subscribers; each subscriber sees every
// item published after it subscribed, in order. An item is released as soon as every subscription
// that holds items has read it; the queue keeps at most the newest `capacity` items (and, when
// the publisher measures its items, at most `byte_capacity` bytes of them), so a subscriber that
// falls further behind loses the oldest ones and is told how many it missed. The queue's storage
// grows with what it holds and is given back as items are released: an idle queue costs little. A
// passive subscription holds nothing: it keeps the queue open for publishing, and if it is read
// after all, what was released before it read it counts as missed. When the last publisher is
// gone, subscribers that have caught up learn that the queue has ended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_queue.hpp"

namespace tevo::rt {

inline constexpr std::size_t queue_capacity = 16384;
// The byte bound of a queue whose items a peer sizes (a frame's message, a read chunk).
inline constexpr std::size_t queue_byte_capacity = std::size_t{32} << 20;
inline constexpr std::size_t unbounded_bytes = std::numeric_limits<std::size_t>::max();

enum class recv_status { item, lagged, closed, empty };

template <class T>
struct received {
  recv_status status = recv_status::empty;
  std::shared_ptr<const T> item;  // set for recv_status::item
  std::uint64_t missed = 0;       // set for recv_status::lagged
};

namespace detail {

template <class T>
struct broadcast_state {
  using measure = std::size_t (*)(const T&);
  broadcast_state(std::size_t cap, std::size_t byte_cap, measure m)
      : capacity(cap), byte_capacity(m ? byte_cap : unbounded_bytes), bytes_of(m) {}

  struct position {
    std::uint64_t next = 0;  // sequence number of the next item this subscription reads
    bool holds = false;      // items wait for it to read them
    bool in_use = false;
  };

  struct kept {
    std::shared_ptr<const T> item;
    std::size_t bytes;
  };

  // All below under the mutex.

  std::size_t add(std::uint64_t next, bool holds) {
    auto free = std::find_if(positions.begin(), positions.end(), [](const position& p) { return !p.in_use; });
    if (free == positions.end()) free = positions.insert(free, position{});
    *free = position{next, holds, true};
    ++subscribers;
    if (holds) ++holders;
    return static_cast<std::size_t>(free - positions.begin());
  }

  void remove(std::size_t slot) {
    position& p = positions[slot];
    p.in_use = false;
    --subscribers;
    if (p.holds) {
      --holders;
      release_read();
    }
  }

  // What the subscription at `slot` reads next, without taking it; false when nothing is there.
  bool look(std::size_t slot, received<T>& out) const {
    const position& p = positions[slot];
    if (p.next < tail) {  // overwritten, or released before a passive subscription read it
      out = {recv_status::lagged, nullptr, tail - p.next};
      return true;
    }
    if (p.next < next_seq) {
      out = {recv_status::item, at(p.next).item, 0};
      return true;
    }
    if (publishers == 0) {
      out = {recv_status::closed, nullptr, 0};
      return true;
    }
    return false;
  }

  bool poll(std::size_t slot, received<T>& out) {
    if (!look(slot, out)) return false;
    position& p = positions[slot];
    if (out.status == recv_status::lagged) {
      p.next = tail;
    } else if (out.status == recv_status::item) {
      ++p.next;
      if (p.holds) release_read();
    }
    return true;
  }

  void push(std::shared_ptr<const T> item) {
    if (holders == 0) {  // nobody will read it: released at once (the ring is empty then)
      tail = ++next_seq;
      return;
    }
    const std::size_t size = item && bytes_of ? bytes_of(*item) : 0;
    // The oldest items are overwritten to make room; the newest item is always kept.
    while (held() != 0 && (held() == capacity || bytes > byte_capacity - std::min(size, byte_capacity)))
      drop_oldest();
    if (held() == ring.size()) grow();
    at(next_seq) = kept{std::move(item), size};
    bytes += size;
    ++next_seq;
  }

  // Releases the items every holding subscription has read.
  void release_read() {
    std::uint64_t read = next_seq;
    for (const position& p : positions)
      if (p.in_use && p.holds) read = std::min(read, p.next);
    release_up_to(read);
  }

  void release_up_to(std::uint64_t seq) {
    while (tail < seq) drop_oldest();
  }

  void drop_oldest() {
    kept& oldest = at(tail);
    bytes -= oldest.bytes;
    oldest.item.reset();
    ++tail;
    // Emptied after a burst: its space goes back; a small ring stays for a steady stream.
    if (held() == 0 && ring.size() > kept_ring) std::vector<kept>().swap(ring);
  }

  std::size_t held() const noexcept { return static_cast<std::size_t>(next_seq - tail); }
  kept& at(std::uint64_t seq) { return ring[static_cast<std::size_t>(seq) & (ring.size() - 1)]; }
  const kept& at(std::uint64_t seq) const { return ring[static_cast<std::size_t>(seq) & (ring.size() - 1)]; }

  // Doubles the ring (a power of two), keeping each item at its sequence number's place.
  void grow() {
    std::vector<kept> bigger(ring.empty() ? kept_ring : 2 * ring.size());
    for (std::uint64_t seq = tail; seq < next_seq; ++seq)
      bigger[static_cast<std::size_t>(seq) & (bigger.size() - 1)] = std::move(at(seq));
    ring.swap(bigger);
  }

  static constexpr std::size_t kept_ring = 64;

  const std::size_t capacity;
  const std::size_t byte_capacity;
  const measure bytes_of;  // null: items are not measured
  epoch_mutex mutex;  // a forked child does not wait for a lock the parent's threads held
  wait_queue waiters{mutex};
  std::vector<kept> ring;  // the items [tail, next_seq), each at its sequence number modulo the size
  std::size_t bytes = 0;  // measured size of the items in the ring
  std::uint64_t next_seq = 0;  // sequence number of the next item published
  std::uint64_t tail = 0;      // items before it are released; [tail, next_seq) are kept
  std::vector<position> positions;
  std::size_t publishers = 0;
  std::size_t subscribers = 0;
  std::size_t holders = 0;  // subscriptions that hold items
};

}  // namespace detail

template <class T>
class subscription;

// The publishing end. Copies share the queue; the queue ends when the last copy is gone.
template <class T>
class publisher {
 public:
  using measure = typename detail::broadcast_state<T>::measure;
  explicit publisher(std::size_t capacity = queue_capacity) : publisher(capacity, unbounded_bytes, nullptr) {}
  // A queue bounded in bytes too: `bytes_of` measures an item (a peer chooses its size).
  publisher(std::size_t capacity, std::size_t byte_capacity, measure bytes_of)
      : s_(std::make_shared<detail::broadcast_state<T>>(capacity, byte_capacity, bytes_of)) {
    s_->publishers = 1;
  }
  publisher(const publisher& o) : s_(o.s_) {
    std::lock_guard lock(s_->mutex);
    ++s_->publishers;
  }
  publisher& operator=(const publisher& o) {
    if (this != &o) {
      publisher copy(o);
      std::swap(s_, copy.s_);
    }
    return *this;
  }
  publisher(publisher&& o) noexcept : s_(std::move(o.s_)) {}  // the count moves with it
  ~publisher() { release(); }

  // Publishes to every current subscriber; never blocks. False when there is no subscriber: the
  // item is then not kept.
  bool publish(std::shared_ptr<const T> item) { return publish_all(std::span(&item, 1)); }
  bool publish(T item) { return publish(std::make_shared<const T>(std::move(item))); }

  // Publishes `items` in order, as publish() would one by one, waking the waiting readers once.
  bool publish_all(std::span<std::shared_ptr<const T>> items) {
    if (items.empty()) return true;
    std::vector<std::shared_ptr<detail::waiter>> wake;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->subscribers == 0) return false;
      for (auto& item : items) s_->push(std::move(item));
      wake = s_->waiters.take_all();
    }
    wait_queue::complete_all(wake);
    return true;
  }

  // As publish, but calls make() for the item only when a subscription will read it: with only
  // passive subscriptions the item counts as published and released at once, unmade.
  template <class Make>
  bool publish_made(Make&& make) {
    {
      std::lock_guard lock(s_->mutex);
      if (s_->subscribers == 0) return false;
      if (s_->holders == 0) {
        s_->push(nullptr);  // released at once: nobody reads the empty slot
        return true;
      }
    }
    return publish(std::make_shared<const T>(make()));
  }

  // Identifies the queue: equal for every publisher and subscription of one queue.
  const void* queue_id() const noexcept { return s_.get(); }

  // Items published that a subscription holding items has not read yet (nor lost to a lag).
  std::uint64_t unread() const {
    std::lock_guard lock(s_->mutex);
    return s_->next_seq - s_->tail;
  }

  subscription<T> subscribe() const;
  // A subscription that holds no item: it only keeps the queue open for publishing.
  subscription<T> subscribe_passive() const;

 private:
  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<detail::waiter>> wake;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->publishers == 0) wake = s_->waiters.take_all();
    }
    wait_queue::complete_all(wake);
  }

  std::shared_ptr<detail::broadcast_state<T>> s_;
  template <class>
  friend class subscription;
};

// One subscriber's position in the queue. One reader at a time (guard it with an async_mutex
// when several tasks share it).
template <class T>
class subscription {
 public:
  subscription() = default;
  // The copy starts where this one stands and holds items as this one does.
  subscription(const subscription& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      const auto& p = s_->positions[o.slot_];
      slot_ = s_->add(p.next, p.holds);
    }
  }
  subscription(subscription&& o) noexcept : s_(std::move(o.s_)), slot_(o.slot_) {}
  subscription& operator=(subscription o) noexcept {
    std::swap(s_, o.s_);
    std::swap(slot_, o.slot_);
    return *this;
  }
  ~subscription() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->remove(slot_);
  }

  // Waits for the next item, a lag report or the end of the queue. Throws operation_aborted when
  // cancelled while waiting; no item is lost by a cancelled wait.
  asio::awaitable<received<T>> recv() {
    // Items already there are taken without suspending.
    if (received<T> ready = try_recv(); ready.status != recv_status::empty) co_return ready;
    for (;;) {
      received<T> out;
      bool got = false;
      co_await s_->waiters.async_wait(
          [&] {
            got = s_->poll(slot_, out);
            return got;
          },
          asio::use_awaitable);
      if (got) co_return out;
      // Woken by a publisher: what it published is taken now, not through a second wait (whose
      // completion would be queued on the executor once more).
      if (received<T> ready = try_recv(); ready.status != recv_status::empty) co_return ready;
    }
  }

  // Waits until recv() would not wait (an item, a lag report or the end is there), and takes
  // nothing. Throws operation_aborted when cancelled while waiting.
  asio::awaitable<void> ready() {
    co_await s_->waiters.async_wait(
        [&] {
          received<T> seen;
          return s_->look(slot_, seen);
        },
        asio::use_awaitable);
  }

  // What try_recv() would return, without taking it.
  received<T> peek() const {
    received<T> out;
    std::lock_guard lock(s_->mutex);
    s_->look(slot_, out);
    return out;
  }

  // Never waits: recv_status::empty when nothing is there yet.
  received<T> try_recv() {
    received<T> out;
    std::lock_guard lock(s_->mutex);
    s_->poll(slot_, out);
    return out;
  }

 private:
  // Under the queue's mutex.
  subscription(std::shared_ptr<detail::broadcast_state<T>> s, std::uint64_t next, bool holds)
      : s_(std::move(s)), slot_(s_->add(next, holds)) {}

  std::shared_ptr<detail::broadcast_state<T>> s_;
  std::size_t slot_ = 0;
  friend class publisher<T>;
};

template <class T>
subscription<T> publisher<T>::subscribe() const {
  std::lock_guard lock(s_->mutex);
  return subscription<T>(s_, s_->next_seq, true);
}

template <class T>
subscription<T> publisher<T>::subscribe_passive() const {
  std::lock_guard lock(s_->mutex);
  return subscription<T>(s_, s_->next_seq, false);
}

}  // namespace tevo::rt
