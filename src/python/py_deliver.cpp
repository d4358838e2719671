#include "python/py_deliver.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "python/py_errors.hpp"
#include "python/py_gil.hpp"
#include "python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace tevo::py {

namespace {

using clock = std::chrono::steady_clock;

// Work waiting for one more delivery thread when all are stuck in Python this long.
constexpr auto stuck_after = std::chrono::milliseconds(20);
// A delivery thread with nothing to do this long ends (one always stays once started).
constexpr auto idle_end = std::chrono::seconds(10);
// Items run under one entry of the interpreter lock (the lock is given back in between).
constexpr std::size_t batch_max = 64;

std::size_t thread_bound() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(8u * (cpus == 0 ? 1u : cpus), 32, 256);
}

struct work_item {
  python_work work;
  std::function<void()> done;  // runs after the work (also when it was skipped); no Python
};

// The process's generation: bumped in a forked child, so that state the parent's threads left
// behind (queued items, a lane marked as being run) is dropped on first use.
std::atomic<unsigned> g_generation{0};

}  // namespace

class delivery_lane {
 public:
  // All guarded by the pool's mutex.
  std::deque<work_item> queue;
  bool scheduled = false;  // in the ready list or being run by a delivery thread
  unsigned generation = 0;
};

namespace {

struct pool {
  std::mutex mutex;
  std::condition_variable work_ready;   // delivery threads wait here
  std::condition_variable monitor_wake;  // the monitor waits here
  std::deque<lane_ptr> ready;           // lanes with work and no thread running them
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::uint64_t progress = 0;  // batches finished so far
  bool monitor_started = false;
  const std::size_t bound = thread_bound();
};

std::atomic<pool*> g_pool{nullptr};
std::mutex* g_pool_create = new std::mutex;  // replaced in a forked child

void forget_after_fork() {
  // The parent's delivery threads do not exist here: their pool (and whatever lock one of them
  // held at the fork) is left behind, never touched again.
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_pool_create = new std::mutex;
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

pool& the_pool() {
  pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard lock(*g_pool_create);
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_after_fork) == 0; }();
    (void)registered;
    p = new pool;  // never destroyed: its threads run until the process ends
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

thread_local lane_ptr t_lane;
thread_local bool t_lane_takes_call_records = false;

// Under the pool's lock: state left by the parent of a fork is dropped.
void refresh(delivery_lane& lane) {
  const unsigned now = g_generation.load(std::memory_order_relaxed);
  if (lane.generation == now) return;
  lane.generation = now;
  lane.scheduled = false;
  lane.queue.clear();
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

void run_batch(const lane_ptr& lane, std::deque<work_item>& batch) {
  lane_scope scope(lane);  // what the work logs outside a module call stays in its lane
  gil_section gil;
  for (work_item& item : batch) {
    // Once the gate closed, the rest of a batch is skipped too: exit waits for this section.
    if (gil && item.work && !exit_gate_closed()) run_one(item.work);
    item.work = nullptr;  // captures die with the interpreter lock held
    if (item.done) item.done();
  }
  batch.clear();
}

void delivery_thread(pool* p) {
  rt::mark_native_thread();
  std::unique_lock lock(p->mutex);
  for (;;) {
    if (p->ready.empty()) {
      ++p->idle;
      const bool woken = p->work_ready.wait_for(lock, idle_end, [&] { return !p->ready.empty(); });
      --p->idle;
      if (!woken && p->threads > 1) {
        --p->threads;
        return;
      }
      continue;
    }
    lane_ptr lane = std::move(p->ready.front());
    p->ready.pop_front();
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
    if (lane->queue.empty())
      lane->scheduled = false;
    else
      p->ready.push_back(std::move(lane));  // behind the other lanes: one lane cannot starve them
  }
}

// Under the pool's lock. When the system refuses another thread, the ones there are go on.
void start_thread(pool& p) {
  try {
    std::thread(delivery_thread, &p).detach();
    ++p.threads;
  } catch (const std::system_error&) {
  }
}

// Adds a delivery thread when work waits and every thread has been busy in Python, without
// finishing anything, for `stuck_after`.
void monitor_thread(pool* p) {
  rt::mark_native_thread();
  std::unique_lock lock(p->mutex);
  for (;;) {
    p->monitor_wake.wait(lock, [&] { return !p->ready.empty() && p->idle == 0; });
    const std::uint64_t seen = p->progress;
    const bool moved = p->monitor_wake.wait_until(lock, clock::now() + stuck_after, [&] {
      return p->ready.empty() || p->idle > 0 || p->progress != seen;
    });
    if (!moved && p->threads < p->bound) start_thread(*p);
    if (p->threads >= p->bound) {
      // At the bound: look again later rather than spin.
      p->monitor_wake.wait_for(lock, stuck_after);
    }
  }
}

void enqueue(const lane_ptr& lane, work_item item) {
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*lane);
  lane->queue.push_back(std::move(item));
  if (lane->scheduled) return;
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
  if (p.idle > 0)
    p.work_ready.notify_one();
  else
    p.monitor_wake.notify_one();
}

const lane_ptr& default_lane() {
  static const auto* lane = new lane_ptr(new_lane());  // never destroyed: used until the process ends
  return *lane;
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
      : inner_(std::move(inner)), lane_(std::move(lane)), start_(std::move(start)) {}

  template <class F>
  void execute(F f) const {
    if (start_ && start_->here()) {
      lane_scope scope(lane_, true);
      std::move(f)();
      return;
    }
    inner_.execute([lane = lane_, f = std::move(f)]() mutable {
      lane_scope scope(lane);
      std::move(f)();
    });
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  lane_executor require(asio::execution::blocking_t::never_t) const { return *this; }
  // A continuation (asio::defer, a waiter woken by a worker) stays on the waking worker.
  lane_executor prefer(asio::execution::relationship_t::continuation_t p) const {
    return lane_executor(asio::prefer(inner_, p), lane_, start_);
  }

  friend bool operator==(const lane_executor& a, const lane_executor& b) noexcept {
    return a.inner_ == b.inner_ && a.lane_ == b.lane_ && a.start_ == b.start_;
  }

 private:
  asio::any_io_executor inner_;
  lane_ptr lane_;
  std::shared_ptr<const start_here::window> start_;
};

}  // namespace

lane_ptr new_lane() {
  auto lane = std::make_shared<delivery_lane>();
  lane->generation = g_generation.load(std::memory_order_relaxed);
  return lane;
}

lane_ptr current_lane() { return t_lane ? t_lane : default_lane(); }

lane_scope::lane_scope(lane_ptr lane, bool takes_call_records)
    : previous_(std::exchange(t_lane, std::move(lane))),
      previous_takes_(std::exchange(t_lane_takes_call_records, takes_call_records)) {}
lane_scope::~lane_scope() {
  t_lane = std::move(previous_);
  t_lane_takes_call_records = previous_takes_;
}

bool lane_takes_call_records() noexcept { return t_lane_takes_call_records; }

bool lane_caught_up(const lane_ptr& lane) {
  pool& p = the_pool();
  std::lock_guard lock(p.mutex);
  refresh(*lane);
  return !lane->scheduled && lane->queue.empty();
}

void post_python(const lane_ptr& lane, python_work work) { enqueue(lane, work_item{std::move(work), {}}); }

void post_python(python_work work) { post_python(current_lane(), std::move(work)); }

asio::awaitable<void> deliver_python(lane_ptr lane, python_work work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue(lane, work_item{std::move(work), [ex, h] { asio::post(ex, [h] { std::move (*h)(); }); }});
      },
      asio::use_awaitable);
}

asio::awaitable<void> python_caught_up(lane_ptr lane) {
  if (lane_caught_up(lane)) co_return;
  co_await deliver_python(std::move(lane), {});
}

asio::any_io_executor with_lane(asio::any_io_executor inner, lane_ptr lane) {
  return lane_executor(std::move(inner), std::move(lane));
}

start_here::start_here(asio::any_io_executor inner, lane_ptr lane)
    : window_(std::make_shared<window>()), executor_(lane_executor(std::move(inner), std::move(lane), window_)) {}

start_here::~start_here() { window_->open.store(false, std::memory_order_relaxed); }

}  // namespace tevo::py
