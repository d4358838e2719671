#include "python/py_deliver.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "python/py_errors.hpp"
#include "python/py_gil.hpp"
#include "python/py_ref.hpp"
#include "runtime/fork_epoch.hpp"
#include "runtime/per_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::py {

namespace {

using clock = std::chrono::steady_clock;

// Work waiting for one more delivery thread when all are stuck in Python this long.
constexpr auto stuck_after = std::chrono::milliseconds(20);
// A delivery thread with nothing to do this long ends (one always stays once started). Idle
// threads are woken newest first, so the ones a burst added and nothing needs any more end.
constexpr auto default_idle_end = std::chrono::milliseconds(5000);

// The idle time: 5 s, or a shorter one a test asked for (read once, at the first use).
std::chrono::milliseconds idle_end() {
  static const std::chrono::milliseconds value = [] {
    const char* env = std::getenv("TEVO_DELIVERY_TEST_IDLE_END_MS");
    if (!env || !*env) return default_idle_end;
    char* end = nullptr;
    const long ms = std::strtol(env, &end, 10);
    return *end == '\0' && ms > 0 && ms <= default_idle_end.count() ? std::chrono::milliseconds(ms)
                                                                    : default_idle_end;
  }();
  return value;
}
// Items run under one entry of the interpreter lock (the lock is given back in between).
constexpr std::size_t batch_max = 64;

struct work_item {
  python_work work;
  std::function<void()> done;  // runs after the work (also when it was skipped); no Python
};

}  // namespace

class delivery_lane {
 public:
  // All guarded by the pool's mutex.
  std::deque<work_item> queue;
  bool scheduled = false;  // in the ready list or being run by a delivery thread
  // Held while its starter's lane has not yet run what it had when this lane was made.
  bool held = false;
  // Run by its producer's own thread, never by a delivery thread: at the end of each step the
  // thread ran, and when `wake_owner` (which posts a run to that thread) is called; or by another
  // producer's thread that took a step of it. `scheduled` then means a run is pending or under way.
  bool owned = false;
  // An owned lane's work is being run, by one of the threads that may (one at a time).
  bool running = false;
  std::function<void()> wake_owner;
  // Work came while a step of its producer ran on another thread: that thread wakes the owner
  // once, when the step has ended (hand_to_owner), not at every item.
  bool wake_pending = false;
  unsigned epoch = rt::fork_epoch();
  // Nothing waits to run, it is not held and no run is under way: written under the pool's mutex,
  // read without it by a producer that checks whether what it posted has run.
  std::atomic<bool> idle{true};
};

namespace {

// An idle delivery thread, waiting to be handed work.
struct idle_thread {
  std::condition_variable wake;
  bool woken = false;
};

struct pool {
  std::mutex mutex;
  std::condition_variable released;  // a held lane was let go
  std::condition_variable monitor_wake;  // the monitor waits here
  std::deque<lane_ptr> ready;            // lanes with work and no thread running them
  std::vector<idle_thread*> idle;        // the newest last: woken first
  std::size_t threads = 0;
  std::uint64_t progress = 0;  // batches finished so far
  bool monitor_started = false;
};

// A forked child has none of the parent's delivery threads: the parent's pool (and whatever lock
// one of them held at the fork) is left behind, never touched again.
pool& the_pool() {
  static auto* pools = new rt::per_epoch<pool>;  // never destroyed: its threads run until the process ends
  return pools->get();
}

// What this thread is doing for the delivery layer: the one per-thread state that decides where
// its records and posts go and whether a producer's step runs here.
struct thread_state {
  // The lane its records and posts go to (the innermost lane_scope's), and whether that lane takes
  // the records of a module call.
  lane_ptr lane;
  bool takes_call_records = false;
  // The owned lane whose producer's step runs on this thread, on the producer's own thread (its
  // work runs here when the step ends) or on another (its owner is woken when the step ends). Null
  // while Python work runs: a step never starts inside Python code.
  const delivery_lane* step_of = nullptr;
  bool step_on_owner = false;
  // The step under way on another thread than its owner's left work whose owner it must wake.
  bool step_left_work = false;
};
thread_local thread_state t_thread;

// While alive, this thread runs a step of `lane`'s producer.
class step_scope {
 public:
  step_scope(const lane_ptr& lane, bool on_owner)
      : lane_(lane),
        previous_(std::exchange(t_thread.step_of, lane.get())),
        previous_on_owner_(std::exchange(t_thread.step_on_owner, on_owner)),
        previous_left_work_(std::exchange(t_thread.step_left_work, false)) {}
  ~step_scope() {
    t_thread.step_of = previous_;
    t_thread.step_on_owner = previous_on_owner_;
    t_thread.step_left_work = previous_left_work_;
  }
  // The step, run on another thread than its owner's, left work for the owner.
  bool left_work() const noexcept { return t_thread.step_left_work; }
  step_scope(const step_scope&) = delete;
  step_scope& operator=(const step_scope&) = delete;

 private:
  lane_scope lane_;
  const delivery_lane* previous_;
  bool previous_on_owner_;
  bool previous_left_work_;
};

// While alive, no producer step runs on this thread (Python work runs).
class no_step_scope {
 public:
  no_step_scope()
      : previous_(std::exchange(t_thread.step_of, nullptr)), previous_on_owner_(std::exchange(t_thread.step_on_owner, false)) {}
  ~no_step_scope() {
    t_thread.step_of = previous_;
    t_thread.step_on_owner = previous_on_owner_;
  }
  no_step_scope(const no_step_scope&) = delete;
  no_step_scope& operator=(const no_step_scope&) = delete;

 private:
  const delivery_lane* previous_;
  bool previous_on_owner_;
};

// Under the pool's lock: state left by the parent of a fork is dropped (its items may hold
// handlers of the parent's threads: left, never run or destroyed).
void refresh(delivery_lane& lane) {
  if (rt::same_epoch(lane.epoch)) return;
  lane.epoch = rt::fork_epoch();
  lane.scheduled = false;
  lane.running = false;
  lane.held = false;
  lane.wake_pending = false;
  lane.idle.store(true, std::memory_order_release);
  new (&lane.queue) std::deque<work_item>;
}

// Runs one item. Python errors it leaves and C++ exceptions it throws go to the unraisable hook.
void run_one(python_work& work) {
  try {
    work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(e.what());
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

void run_items(const lane_ptr& lane, std::deque<work_item>& batch) {
  lane_scope scope(lane);  // what the work logs outside a module call stays in its lane
  no_step_scope in_python;
  const bool python = std::any_of(batch.begin(), batch.end(), [](const work_item& i) { return bool(i.work); });
  std::optional<gil_section> gil;
  if (python) gil.emplace();
  for (work_item& item : batch) {
    // Once the gate closed, the rest of a batch is skipped too: exit waits for this section.
    if (gil && *gil && item.work && !exit_gate_closed()) run_one(item.work);
    item.work = nullptr;  // captures die with the interpreter lock held
    if (item.done) item.done();
  }
  batch.clear();
}

// Runs a batch on a thread of the module (a delivery thread, a producer's own thread).
void run_batch(const lane_ptr& lane, std::deque<work_item>& batch) {
  const unsigned epoch = rt::fork_epoch();
  run_items(lane, batch);
  if (!rt::same_epoch(epoch)) {
    // A callback called os.fork() and this is the child, where this thread is the only one: it
    // ends as a Python thread forked the same way ends, once its function returned.
    std::fflush(nullptr);
    ::_exit(0);
  }
}

// Under the pool's lock: a lane with work that is not held goes to a thread.
void schedule(pool& p, const lane_ptr& lane);

// Under the pool's lock.
void start_thread(pool& p);

void delivery_thread(pool* p) {
  rt::mark_native_thread();
  keep_thread_state keep;  // one Python thread state for the thread's life, not one per batch
  std::unique_lock lock(p->mutex);
  for (;;) {
    if (p->ready.empty()) {
      idle_thread me;
      p->idle.push_back(&me);
      const bool woken = me.wake.wait_for(lock, idle_end(), [&] { return me.woken; });
      if (!woken) {
        std::erase(p->idle, &me);
        if (p->threads > 1) {
          --p->threads;
          return;
        }
      }
      continue;
    }
    lane_ptr lane = std::move(p->ready.front());
    p->ready.pop_front();
    // More work than threads to take it: the monitor watches whether the busy ones are stuck.
    if (!p->ready.empty() && p->idle.empty()) p->monitor_wake.notify_one();
    std::deque<work_item> batch;
    const std::size_t n = std::min(lane->queue.size(), batch_max);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(lane->queue.front()));
      lane->queue.pop_front();
    }
    lock.unlock();
    run_batch(lane, batch);
    lock.lock();
    ++p->progress;
    if (lane->queue.empty()) {
      lane->scheduled = false;
      lane->idle.store(!lane->held, std::memory_order_release);
    } else
      p->ready.push_back(std::move(lane));  // behind the other lanes: one lane cannot starve them
  }
}

void start_thread(pool& p) {
  try {
    std::thread(delivery_thread, &p).detach();
    ++p.threads;
  } catch (const std::system_error&) {
    // The system refuses another thread: the ones there are go on.
  }
}

// Adds a delivery thread when work waits and every thread has been busy in Python, without
// finishing anything, for `stuck_after`. There is no fixed bound: every blocked callback holds its
// own thread, and the others go on.
void monitor_thread(pool* p) {
  rt::mark_native_thread();
  std::unique_lock lock(p->mutex);
  for (;;) {
    p->monitor_wake.wait(lock, [&] { return !p->ready.empty() && p->idle.empty(); });
    const std::uint64_t seen = p->progress;
    const bool moved = p->monitor_wake.wait_until(lock, clock::now() + stuck_after, [&] {
      return p->ready.empty() || !p->idle.empty() || p->progress != seen;
    });
    if (!moved) start_thread(*p);
  }
}

void schedule(pool& p, const lane_ptr& lane) {
  if (lane->scheduled || lane->held || lane->queue.empty()) return;
  if (lane->owned) {
    lane->scheduled = true;
    if (t_thread.step_of != lane.get())
      lane->wake_owner();
    else if (!t_thread.step_on_owner)
      lane->wake_pending = t_thread.step_left_work = true;  // woken once the step ends
    // On the owner's thread, its step's end runs the work.
    return;
  }
  lane->scheduled = true;
  p.ready.push_back(lane);
  if (p.threads == 0) start_thread(p);
  if (!p.monitor_started) {
    try {
      std::thread(monitor_thread, &p).detach();
      p.monitor_started = true;
    } catch (const std::system_error&) {  // tried again with the next lane that gets work
    }
  }
  if (!p.idle.empty()) {
    idle_thread* t = p.idle.back();
    p.idle.pop_back();
    t->woken = true;
    t->wake.notify_one();
  } else {
    p.monitor_wake.notify_one();
  }
}

void enqueue(const lane_ptr& lane, work_item item) {
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*lane);
  lane->queue.push_back(std::move(item));
  lane->idle.store(false, std::memory_order_relaxed);  // read by the poster itself, or after this lock
  schedule(p, lane);
}

const lane_ptr& default_lane() {
  static const auto* lane = new lane_ptr(new_lane());  // never destroyed: used until the process ends
  return *lane;
}

}  // namespace

namespace {

// Runs everything posted to the owned `lane` so far, in order, with the interpreter lock held, on
// this thread: its producer's own, or another producer's thread amid a step of its own that took a
// step of this producer (a receive loop routing what its read published). Waits first while the
// lane is held for its starter or its work runs on the other of those threads.
void drain_owned(const lane_ptr& lane) {
  if (lane->idle.load(std::memory_order_acquire)) return;  // most steps leave nothing
  pool& p = the_pool();
  bool ran = false;
  for (;;) {
    std::deque<work_item> batch;
    {
      std::unique_lock lock(p.mutex);
      refresh(*lane);
      if (std::exchange(ran, false)) {  // the batch this thread ran: another runner may go
        lane->running = false;
        p.released.notify_all();
      }
      p.released.wait(lock, [&] {
        refresh(*lane);
        return !lane->held && !lane->running;
      });
      if (lane->queue.empty()) {
        lane->scheduled = false;
        lane->idle.store(true, std::memory_order_release);
        return;
      }
      lane->scheduled = lane->running = true;
      lane->wake_pending = false;  // this run takes it
      batch.swap(lane->queue);
    }
    run_batch(lane, batch);
    ran = true;
  }
}

// After a step of an owned lane's producer that another thread ran: its producer's thread runs
// what it posted, woken once for the step.
void hand_to_owner(const lane_ptr& lane) {
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*lane);
  if (lane->wake_pending) {
    lane->wake_pending = false;
    lane->wake_owner();
    return;
  }
  schedule(p, lane);
}

}  // namespace

// The calling thread of a start_here, open while it lives. Only that thread changes `open`.
struct start_here::window {
  const std::thread::id thread = std::this_thread::get_id();
  std::atomic<bool> open{true};

  bool here() const { return open.load(std::memory_order_relaxed) && thread == std::this_thread::get_id(); }
};

namespace {

// ---- an executor that runs its handlers in a lane's scope --------------------------------------

class lane_executor {
 public:
  lane_executor(asio::any_io_executor inner, lane_ptr lane, std::shared_ptr<const start_here::window> start = {})
      : s_(std::make_shared<const state>(state{asio::prefer(inner, asio::execution::relationship.continuation), inner,
                                               std::move(lane), std::move(start)})) {}

  template <class F>
  void execute(F f) const {
    const lane_ptr& lane = s_->lane;
    if (continuation_ && lane->owned && steps_here()) {
      // A producer woken by a worker or by another producer's step (a receive loop that published
      // a message) takes its step right there, without a wake-up. Its Python work runs there too
      // on a producer's thread (deliveries_taken); a worker leaves it to the producer's own
      // thread, woken once when the step has ended.
      bool left_work;
      {
        step_scope scope(lane, false);
        std::move(f)();
        left_work = scope.left_work();
      }
      if (left_work) hand_to_owner(lane);
      return;
    }
    if (s_->start && s_->start->here()) {
      lane_scope scope(lane, true);
      std::move(f)();
      return;
    }
    (continuation_ ? s_->continuation : s_->inner).execute([lane, f = std::move(f)]() mutable {
      if (!lane->owned) {
        lane_scope scope(lane);
        std::move(f)();
        return;
      }
      {
        step_scope scope(lane, true);
        std::move(f)();
      }
      // The step ended (the coroutine suspended or finished): its producer's thread delivers it.
      drain_owned(lane);
    });
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(s_->inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  lane_executor require(asio::execution::blocking_t::never_t) const { return *this; }
  // A continuation (asio::defer, a waiter woken by a worker) stays on the waking worker.
  lane_executor prefer(asio::execution::relationship_t::continuation_t) const {
    lane_executor out = *this;
    out.continuation_ = true;
    return out;
  }

  friend bool operator==(const lane_executor& a, const lane_executor& b) noexcept {
    if (a.continuation_ != b.continuation_) return false;
    if (a.s_ == b.s_) return true;
    return a.s_->inner == b.s_->inner && a.s_->lane == b.s_->lane && a.s_->start == b.s_->start;
  }

 private:
  // Shared by the copies, so that an executor is a pointer and a flag: an any_io_executor holds it
  // without an allocation, and a continuation made of it (each waiter's wake) costs none either.
  struct state {
    asio::any_io_executor continuation;  // `inner`, preferring continuation
    asio::any_io_executor inner;
    lane_ptr lane;
    std::shared_ptr<const start_here::window> start;
  };
  std::shared_ptr<const state> s_;
  bool continuation_ = false;

  // A step of another lane's producer may run on this thread: a runtime worker, or a producer's
  // thread amid a step of its own (never inside Python work, never on the lane's own thread).
  bool steps_here() const noexcept {
    if (rt::on_runtime_worker()) return true;
    return t_thread.step_of != nullptr && t_thread.step_of != s_->lane.get();
  }
};

}  // namespace

lane_ptr new_lane() { return std::make_shared<delivery_lane>(); }

namespace {

// A lane after `starter`'s work so far; owned by a producer's thread when `wake_owner` is given.
lane_ptr lane_after(const lane_ptr& starter, std::function<void()> wake_owner) {
  auto lane = std::make_shared<delivery_lane>();
  if (wake_owner) {
    lane->owned = true;
    lane->wake_owner = std::move(wake_owner);
  }
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*starter);
  if (!starter->scheduled && starter->queue.empty() && !starter->held) return lane;  // nothing to wait for
  lane->held = true;
  lane->idle.store(false, std::memory_order_relaxed);
  // Runs in the starter's lane after what it had: then the new lane may go.
  starter->queue.push_back(work_item{{}, [lane] {
                                       pool& p = the_pool();
                                       std::lock_guard lock(p.mutex);
                                       refresh(*lane);
                                       lane->held = false;
                                       schedule(p, lane);
                                       if (!lane->scheduled) lane->idle.store(true, std::memory_order_release);
                                       p.released.notify_all();
                                     }});
  starter->idle.store(false, std::memory_order_relaxed);
  schedule(p, starter);
  return lane;
}

}  // namespace

lane_ptr new_lane_after(const lane_ptr& starter) { return lane_after(starter, {}); }

lane_ptr current_lane() { return t_thread.lane ? t_thread.lane : default_lane(); }

lane_scope::lane_scope(lane_ptr lane, bool takes_call_records)
    : previous_(std::exchange(t_thread.lane, std::move(lane))),
      previous_takes_(std::exchange(t_thread.takes_call_records, takes_call_records)) {}
lane_scope::~lane_scope() {
  t_thread.lane = std::move(previous_);
  t_thread.takes_call_records = previous_takes_;
}

bool lane_takes_call_records() noexcept { return t_thread.takes_call_records; }

bool lane_caught_up(const lane_ptr& lane) {
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*lane);
  return !lane->scheduled && !lane->held && lane->queue.empty();
}

void post_python(const lane_ptr& lane, python_work work) { enqueue(lane, work_item{std::move(work), {}}); }

void post_python(python_work work) { post_python(current_lane(), std::move(work)); }

void post_native(const lane_ptr& lane, std::function<void()> fn) { enqueue(lane, work_item{{}, std::move(fn)}); }

asio::awaitable<void> deliver_python(lane_ptr lane, python_work work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue(lane, work_item{std::move(work), [ex, h] { asio::post(ex, [h] { std::move (*h)(); }); }});
      },
      asio::use_awaitable);
}

asio::awaitable<void> deliveries_taken(lane_ptr lane) {
  // On the producer's own thread, or on another producer's thread that took this step (a runtime
  // worker never runs Python): the work runs right here, without a wake-up. The thread that took
  // the step reads no further until Python has taken it: a callback that blocks holds up the
  // producer whose data it is (a TCP connection stops reading) instead of a queue overflowing.
  if (t_thread.step_of == lane.get() && (t_thread.step_on_owner || !rt::on_runtime_worker())) {
    no_step_scope python;
    drain_owned(lane);
    co_return;
  }
  if (lane->idle.load(std::memory_order_acquire) || lane_caught_up(lane)) co_return;
  co_await deliver_python(std::move(lane), {});
}

asio::any_io_executor with_lane(asio::any_io_executor inner, lane_ptr lane) {
  return lane_executor(std::move(inner), std::move(lane));
}

namespace {

asio::any_io_executor task_executor(const asio::any_io_executor& given) {
  return with_lane(given, new_lane_after(current_lane()));
}

// A producer with a thread of its own runs its lane itself, at the end of each step.
asio::any_io_executor producer_executor(const asio::any_io_executor& own_thread) {
  auto weak = std::make_shared<std::weak_ptr<delivery_lane>>();
  lane_ptr lane = lane_after(current_lane(), [own_thread, weak] {
    asio::post(own_thread, [weak] {
      if (auto lane = weak->lock()) drain_owned(lane);
    });
  });
  *weak = lane;
  return with_lane(own_thread, std::move(lane));
}

asio::awaitable<void> current_lane_taken() { co_await deliveries_taken(current_lane()); }

bool current_lane_caught_up() {
  const delivery_lane& lane = t_thread.lane ? *t_thread.lane : *default_lane();
  return lane.idle.load(std::memory_order_acquire);
}

}  // namespace

void install_task_lanes() {
  rt::install_task_hooks({task_executor, producer_executor, current_lane_taken,
                          [](const std::function<void()>& run) {
                            keep_thread_state keep;  // one thread state for the producer's life
                            run();
                          },
                          current_lane_caught_up});
}

start_here::start_here(asio::any_io_executor inner, lane_ptr lane)
    : window_(std::make_shared<window>()), executor_(lane_executor(std::move(inner), std::move(lane), window_)) {}

start_here::~start_here() { window_->open.store(false, std::memory_order_relaxed); }

}  // namespace tevo::py
