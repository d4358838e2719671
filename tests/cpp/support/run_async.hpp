// Runs coroutines on the process runtime from a test and waits for their results.
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace tevo::test {

// Spawns `body` on a fresh strand of the runtime and returns a future of its result.
template <class T>
std::future<T> spawn(asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  asio::co_spawn(asio::make_strand(rt::executor()), std::move(body),
                 [promise](std::exception_ptr e, auto... value) {
                   if (e)
                     promise->set_exception(e);
                   else
                     promise->set_value(std::move(value)...);
                 });
  return fut;
}

inline std::future<void> spawn(asio::awaitable<void> body) {
  auto promise = std::make_shared<std::promise<void>>();
  auto fut = promise->get_future();
  asio::co_spawn(asio::make_strand(rt::executor()), std::move(body), [promise](std::exception_ptr e) {
    if (e)
      promise->set_exception(e);
    else
      promise->set_value();
  });
  return fut;
}

template <class T>
T run(asio::awaitable<T> body) {
  return spawn(std::move(body)).get();
}

}  // namespace tevo::test
