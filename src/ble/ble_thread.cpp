#include "ble/ble_thread.hpp"

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "runtime/per_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::ble {

namespace {

struct ble_thread {
  ble_thread() {
    std::thread([this] {
      rt::mark_native_thread();
      context.run();
    }).detach();
  }
  asio::io_context context{1};  // one thread: no locking between threads that run it
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
};

}  // namespace

asio::any_io_executor ble_thread_executor() {
  // Never destroyed: the thread runs until the process ends. A forked child, which has none of
  // the parent's threads, starts its own.
  static auto* threads = new rt::per_epoch<ble_thread>;
  return threads->get().context.get_executor();
}

}  // namespace tevo::ble
