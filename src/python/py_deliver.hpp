// The one way the module's own threads reach Python: log records and callbacks produced on a
// thread of the module are posted here, to the lane of their producer, and run with the
// interpreter lock held: by the producer's own thread when it has one (rt::spawn_producer),
// otherwise by delivery threads of the module's own. An awaitable's completion is not Python work
// posted here: it waits in its body's lane (post_native) only until what the body posted before it
// has run, and then goes to its loop's thread (py_future.hpp).
//
// Rules this gives every component:
// - A runtime worker never waits inside Python code: it posts and goes on (or, in a coroutine,
//   awaits the delivery without holding the worker).
// - Order: work posted to one lane runs in the order it was posted, one item at a time. A lane is
//   one producer: a routing loop, a TCP receive loop, a BLE notification task, an awaitable's body.
//   Log records follow the lane of the thread that produced them (see lane_scope), so records and
//   callbacks of one producer reach Python in the order produced, and everything an awaitable's
//   body logged or delivered reaches Python before its awaitable completes.
// - Lanes run independently: a callback that blocks (waits for another awaitable of the module, an
//   Event never set) holds up its own lane only. When every delivery thread has been stuck in
//   Python for a while and work is waiting, another delivery thread is started; idle ones end
//   after a while. A delivery thread keeps its Python thread state for its life.
// - A long-lived producer started with rt::spawn_producer (a routing loop, a TCP receive loop) has
//   a thread of its own that runs its lane at the end of each step that thread ran. A step that
//   another producer's thread ran amid a step of its own (a receive loop routes what its read
//   published) runs its Python work there too, before that thread goes on: nothing wakes up, and
//   the thread that had the data waits for Python (a connection reads no further). A step that a
//   runtime worker ran wakes the producer's thread once, when the step ended and left it work. A
//   callback reaches Python with at most one wake-up. A step never starts inside Python work.
// - Once the exit gate has closed (interpreter exit), work is skipped, never run; awaiting code
//   still resumes. After os.fork() the child starts with no delivery threads and fresh lanes; a
//   callback that forked ends its child once it returns, as a forking Python thread would.
//
// A producer coroutine, for example a BLE notification task:
//
//     rt::spawn_detached("notifications", receive(...));  // a lane of its own, after the caller's
//     // in receive(), after each step:
//     post_python([text] { /* build the argument, call the slot */ });  // the task's lane
//     co_await rt::deliveries_taken();
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tevo::py {

// Runs on a delivery thread with the interpreter lock held. It captures C++ values only (it may be
// destroyed without the lock, when skipped at exit) and makes its Python objects itself; calls
// that may run Python code go through call_python (py_ref.hpp). What it leaves pending or throws
// goes to the unraisable hook.
using python_work = std::function<void()>;

// An ordered stream of Python work: one per producer. Shared by everything that posts to it.
class delivery_lane;
using lane_ptr = std::shared_ptr<delivery_lane>;

lane_ptr new_lane();

// A lane for a producer that `starter`'s producer starts: its work waits until `starter` has run
// everything posted to it before this call, so the new producer delivers after what its starter
// produced before starting it.
lane_ptr new_lane_after(const lane_ptr& starter);

// The lane of this thread: the innermost lane_scope's, else the process-wide default lane
// (for producers that never set one; its work still runs in posting order).
lane_ptr current_lane();

// While alive, work and log records produced on this thread go to `lane`. Records produced during
// a module call are held back for the call's end, unless `takes_call_records`: then they are the
// lane's producer's too (a coroutine started inline by the call), in the lane with its others.
class lane_scope {
 public:
  explicit lane_scope(lane_ptr lane, bool takes_call_records = false);
  ~lane_scope();
  lane_scope(const lane_scope&) = delete;
  lane_scope& operator=(const lane_scope&) = delete;

 private:
  lane_ptr previous_;
  bool previous_takes_;
};

// True when the innermost lane_scope of this thread takes the records of a module call.
bool lane_takes_call_records() noexcept;

// Queues `work` on `lane` and returns at once; never runs it inline. From any thread.
void post_python(const lane_ptr& lane, python_work work);
// The same on current_lane().
void post_python(python_work work);

// Queues `fn` on `lane` behind everything posted to it so far; it runs on a thread of the module,
// possibly with the interpreter lock held, also once the exit gate closed. It runs no Python code
// (a hand-off to another thread's queue). From any thread.
void post_native(const lane_ptr& lane, std::function<void()> fn);

// True when nothing posted to `lane` waits to run: all of it has reached Python (or was skipped at exit).
bool lane_caught_up(const lane_ptr& lane);

// In a coroutine: queues `work` on `lane` and resumes once it has run (or was skipped at exit).
// The runtime worker is free while Python runs it.
asio::awaitable<void> deliver_python(lane_ptr lane, python_work work);

// In a coroutine: resumes once everything posted to `lane` so far has run (at once when nothing
// is pending). A producer awaits this after each step (through rt::deliveries_taken(), for its
// own lane): it never runs ahead of Python (what a step changed natively, such as a buffer, is
// not seen before the callbacks of earlier steps ran), and its lane stays bounded.
asio::awaitable<void> deliveries_taken(lane_ptr lane);

// An executor that runs each handler of `inner` (each resumption of a coroutine spawned on it)
// inside a lane_scope of `lane`: everything that coroutine logs or posts goes to that lane.
asio::any_io_executor with_lane(asio::any_io_executor inner, lane_ptr lane);

// Installs the runtime's task hooks (rt::install_task_hooks): each task rt::spawn_detached starts
// is a producer with a lane of its own, after its starter's, and rt::deliveries_taken() awaits
// that lane. Once, at import.
void install_task_lanes();

// Starts a coroutine on the calling thread instead of waking a worker for it. While a start_here
// lives, each handler given to its executor() on the calling thread runs there at once (the
// coroutine's first step, up to its first suspension, and its completion when it ends in that
// step), in a lane_scope of `lane` that takes the records of the module call it runs in. Handlers
// given on another thread or later go to `inner`, as with_lane's do.
//
//     start_here start(strand, lane);
//     asio::co_spawn(start.executor(), body(), handler);  // returns at the body's first suspension
//
// The step runs with the interpreter lock held: it must not wait (take a lock that Python-calling
// code may hold, block on I/O); a step that would wait suspends instead.
class start_here {
 public:
  start_here(asio::any_io_executor inner, lane_ptr lane);
  ~start_here();
  start_here(const start_here&) = delete;
  start_here& operator=(const start_here&) = delete;

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  struct window;

 private:
  std::shared_ptr<window> window_;
  asio::any_io_executor executor_;
};

}  // namespace tevo::py
