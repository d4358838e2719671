#include "runtime/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "log/log.hpp"

namespace tevo::rt {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::runtime";

thread_local bool t_native_thread = false;

struct runtime {
  explicit runtime(unsigned workers)
      : context(static_cast<int>(workers)), guard(asio::make_work_guard(context)) {
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([this] {
        mark_native_thread();
        context.run();
      }).detach();
    }
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

std::mutex* g_create_mutex = new std::mutex;  // replaced in a forked child
std::atomic<runtime*> g_runtime{nullptr};  // never destroyed: workers run until the process ends

// A forked child has none of the parent's workers: it leaves the parent's runtime (and any lock a
// worker held at the fork) untouched and creates a fresh one on first use.
void forget_after_fork() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_create_mutex = new std::mutex;
}

}  // namespace

asio::any_io_executor executor() {
  runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) {
    std::lock_guard lock(*g_create_mutex);
    rt = g_runtime.load(std::memory_order_relaxed);
    if (!rt) {
      static const bool registered = pthread_atfork(nullptr, nullptr, forget_after_fork) == 0;
      (void)registered;
      unsigned n = std::thread::hardware_concurrency();
      rt = new runtime(n == 0 ? 1 : n);
      g_runtime.store(rt, std::memory_order_release);
    }
  }
  return rt->context.get_executor();
}

bool started() noexcept { return g_runtime.load(std::memory_order_acquire) != nullptr; }

bool on_native_thread() noexcept { return t_native_thread; }
void mark_native_thread() noexcept { t_native_thread = true; }

void spawn_detached(std::string_view name, asio::awaitable<void> body) {
  spawn_detached(executor(), name, std::move(body));
}

void spawn_detached(const asio::any_io_executor& ex, std::string_view name, asio::awaitable<void> body) {
  asio::co_spawn(ex, std::move(body), [task = std::string(name)](std::exception_ptr e) {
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
  });
}

}  // namespace tevo::rt
