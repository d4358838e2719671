#include "runtime/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "log/log.hpp"
#include "runtime/per_epoch.hpp"

namespace tevo::rt {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::runtime";

thread_local bool t_native_thread = false;
thread_local bool t_runtime_worker = false;

struct runtime {
  runtime() : guard(asio::make_work_guard(context)) {
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([this] {
        mark_native_thread();
        t_runtime_worker = true;
        context.run();
      }).detach();
    }
  }
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context{static_cast<int>(workers)};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

// A forked child has none of the parent's workers: it leaves the parent's runtime (and any lock a
// worker held at the fork) untouched and creates a fresh one on first use.
rt::per_epoch<runtime>& runtimes() {
  static auto* r = new rt::per_epoch<runtime>;  // never destroyed: workers run until the process ends
  return *r;
}

}  // namespace

asio::any_io_executor executor() { return runtimes().get().context.get_executor(); }

namespace {
std::atomic<const task_hooks*> g_hooks{nullptr};
}  // namespace

void install_task_hooks(task_hooks hooks) noexcept {
  static task_hooks installed;  // written once, before it is published
  installed = hooks;
  g_hooks.store(&installed, std::memory_order_release);
}

asio::awaitable<void> deliveries_taken() {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  if (h && h->taken) co_await h->taken();
}

bool deliveries_caught_up() {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  return !h || !h->taken || (h->caught_up && h->caught_up());
}

bool on_native_thread() noexcept { return t_native_thread; }
bool on_runtime_worker() noexcept { return t_runtime_worker; }
void mark_native_thread() noexcept { t_native_thread = true; }

void spawn_detached(std::string_view name, asio::awaitable<void> body) {
  spawn_detached(executor(), name, std::move(body));
}

namespace {

// Logs what a task threw (a cancelled operation is not logged).
auto report_failure(std::string_view name) {
  return [task = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::system_error& err) {
      if (err.code() != asio::error::operation_aborted)
        TEVO_LOG_ERROR("Task ", task, " failed: ", err.what());
    } catch (const std::exception& err) {
      TEVO_LOG_ERROR("Task ", task, " failed: ", err.what());
    }
  };
}

// A producer's own thread and its context; the thread runs until the producer has ended.
struct producer_context {
  // shutdown() destroys the handlers queued there: a body whose thread never started goes with them.
  struct context_type : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  context_type context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
};

// The executor of a producer's context, holding the context while it exists. A thread that queues
// a handler there (a publisher waking the producer) is still inside the context's wake-up when the
// handler has already run on the producer's thread; had the producer then ended and destroyed its
// context, that wake-up would touch freed memory. So the context goes with its last executor, and
// whoever queues holds one until its queueing has returned. Everything else is the inner executor's.
template <class Inner>
class kept_executor {
 public:
  kept_executor(Inner inner, std::shared_ptr<producer_context> keep) : inner_(std::move(inner)), keep_(std::move(keep)) {}

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, std::forward<F>(f));
  }

  template <class P, class = std::enable_if_t<asio::can_query<const Inner&, const P&>::value>>
  decltype(auto) query(const P& p) const noexcept(asio::is_nothrow_query<const Inner&, const P&>::value) {
    return asio::query(inner_, p);
  }
  template <class P, class = std::enable_if_t<asio::can_require<const Inner&, const P&>::value>>
  auto require(const P& p) const {
    using out = std::decay_t<decltype(asio::require(inner_, p))>;
    return kept_executor<out>(asio::require(inner_, p), keep_);
  }
  template <class P, class = std::enable_if_t<asio::can_prefer<const Inner&, const P&>::value>>
  auto prefer(const P& p) const {
    using out = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return kept_executor<out>(asio::prefer(inner_, p), keep_);
  }

  friend bool operator==(const kept_executor& a, const kept_executor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const kept_executor& a, const kept_executor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class kept_executor;
  Inner inner_;
  std::shared_ptr<producer_context> keep_;
};

}  // namespace

void spawn_detached(const asio::any_io_executor& ex, std::string_view name, asio::awaitable<void> body) {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  asio::co_spawn(h && h->task_executor ? h->task_executor(ex) : ex, std::move(body), report_failure(name));
}

void spawn_producer(std::string_view name, asio::awaitable<void> body) {
  spawn_producer(name, [&body](const asio::any_io_executor&) { return std::move(body); });
}

void spawn_producer(std::string_view name, const producer_maker& make) {
  const task_hooks* h = g_hooks.load(std::memory_order_acquire);
  auto own = std::make_shared<producer_context>();
  const asio::any_io_executor own_thread = kept_executor(own->context.get_executor(), own);
  asio::any_io_executor ex = own_thread;
  if (h && h->producer_executor) ex = h->producer_executor(ex);
  // The context runs until the body has ended: then its thread ends. The body's I/O objects die
  // with its frame, on that thread, before the context does. Held by the thread and by the
  // executors of it (kept_executor): should the thread not start, the unrun body is destroyed and
  // the context goes with the last of them.
  asio::co_spawn(ex, make(own_thread),
                 [weak = std::weak_ptr<producer_context>(own), report = report_failure(name)](std::exception_ptr e) {
                   report(e);
                   if (auto own = weak.lock()) own->guard.reset();
                 });
  try {
    std::thread([own, h] {
      mark_native_thread();
      if (h && h->producer_thread)
        h->producer_thread([&] { own->context.run(); });
      else
        own->context.run();
    }).detach();
  } catch (const std::system_error&) {
    // The queued start holds the body, which holds executors of the context: gone with the queue.
    own->context.shutdown();
    throw;
  }
}

}  // namespace tevo::rt
