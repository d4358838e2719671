// The process-wide asynchronous runtime: one pool of worker threads (one per available CPU) around
// an Asio I/O context, created on first use and kept until the process ends.
#pragma once

#include <functional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tevo::rt {

// The runtime's executor; the first call creates the runtime and its threads.
asio::any_io_executor executor();

// True on threads the module itself started (runtime workers, producer and delivery threads, the
// BLE and discovery threads): threads that Python does not know about and that must not enter the
// interpreter while it shuts down.
bool on_native_thread() noexcept;
void mark_native_thread() noexcept;

// True on the runtime's worker threads.
bool on_runtime_worker() noexcept;

// How tasks meet the layer that takes what they deliver (the Python layer installs them once).
// Without them a task runs on the executor it was given, and deliveries_taken() resumes at once.
struct task_hooks {
  // The executor a task that spawn_detached starts runs on, made from the one given (a delivery
  // lane of the task's own, after its starter's).
  asio::any_io_executor (*task_executor)(const asio::any_io_executor& given);
  // The executor of a task that spawn_producer starts, made from its own thread's.
  asio::any_io_executor (*producer_executor)(const asio::any_io_executor& own_thread);
  // Resumes once what the calling task delivered so far has been taken.
  asio::awaitable<void> (*taken)();
  // Runs a producer's thread: calls `run` (which returns when the producer has ended).
  void (*producer_thread)(const std::function<void()>& run);
  // True when what the calling task delivered so far has been taken (taken() would resume at once).
  bool (*caught_up)();
};
void install_task_hooks(task_hooks hooks) noexcept;

// In a task: resumes once everything it delivered so far has been taken. A producer awaits this
// after each step, so it never runs ahead of the consumer and what it queued stays bounded.
asio::awaitable<void> deliveries_taken();
// True when deliveries_taken() would resume at once: a producer that finds it so goes on without
// awaiting it.
bool deliveries_caught_up();

// Runs `body` on a thread of its own, which ends with it: for a task that lives as long as a
// stream and delivers all along (a routing loop). Its deliveries run on that thread at the end of
// each step, with no wake-up of another thread. What it throws is logged as spawn_detached's.
// Throws std::system_error when the thread cannot be started (the body is then destroyed unrun).
void spawn_producer(std::string_view name, asio::awaitable<void> body);

// The same for a body with I/O objects of its own (a receive loop's socket): `make` is called at
// once with the executor of the producer's thread and returns the body. What is registered on that
// executor completes on that thread: a read wakes the producer's thread and no other.
using producer_maker = std::function<asio::awaitable<void>(const asio::any_io_executor& own_thread)>;
void spawn_producer(std::string_view name, const producer_maker& make);

// Runs `body` on the runtime without waiting for it. What the body throws is logged with `name`
// (a cancelled operation is not logged).
void spawn_detached(std::string_view name, asio::awaitable<void> body);
void spawn_detached(const asio::any_io_executor& ex, std::string_view name, asio::awaitable<void> body);

}  // namespace tevo::rt
