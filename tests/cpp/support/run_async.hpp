// Runs coroutines on the process runtime from a test and waits for their results.
//
// Pass the coroutine *function* (a lambda returning asio::awaitable<T>), not its result: Asio keeps
// the function object alive while its coroutine runs, so lambda captures stay valid.
#pragma once

#include <exception>
#include <system_error>
#include <future>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace tevo::test {

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<asio::awaitable<T>> {
  using type = T;
};

// Spawns `make()` on a fresh strand of the runtime and returns a future of its result.
template <class F>
auto spawn(F make) {
  using T = typename awaitable_value<std::invoke_result_t<F&>>::type;
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(rt::executor()), std::move(make), [promise](std::exception_ptr e) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value();
    });
  } else {
    asio::co_spawn(asio::make_strand(rt::executor()), std::move(make), [promise](std::exception_ptr e, T value) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value(std::move(value));
    });
  }
  return fut;
}

template <class F>
auto run(F make) {
  return spawn(std::move(make)).get();
}

// Spawns `make()` (an awaitable<void>) on `ex` with its cancellation slot bound to `signal`. The
// future holds the error code the coroutine ended with: none when it finished, operation_aborted
// when it was cancelled.
template <class F>
std::future<std::error_code> spawn_cancellable(const asio::any_io_executor& ex, asio::cancellation_signal& signal,
                                               F make) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  auto fut = promise->get_future();
  asio::co_spawn(ex, std::move(make), asio::bind_cancellation_slot(signal.slot(), [promise](std::exception_ptr e) {
                   std::error_code ec;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::system_error& err) {
                     ec = err.code();
                   }
                   promise->set_value(ec);
                 }));
  return fut;
}

}  // namespace tevo::test
