// The awaitable bridge: runs a coroutine on the runtime and exposes it to Python as an asyncio
// future of the caller's running loop.
//
// The body starts at once, whether or not Python awaits the future: its first step, up to its first
// suspension, runs on the calling thread (with the interpreter lock held, so a step must never
// wait: it suspends instead), the rest on the runtime. Its result is turned into a Python object and
// set on the future, on the loop's thread and in the context that was current at the call, once
// everything the body logged or delivered has reached Python: as the call returns when the body
// ended in its first step (the future is done when the caller gets it), otherwise handed to the
// loop's waker (py_loop_waker.hpp) with one wake-up, by the thread that ended the body or by its
// delivery lane behind the body's last record. Cancelling the future stops the body at its next
// suspension point. Bodies work on C++ values only, never on PyObject*.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "python/py_api.hpp"

namespace tevo::py {

// Makes the Python result under the interpreter lock: a new reference, or nullptr with a Python
// error set (the future then fails with that error).
using result_maker = std::function<PyObject*()>;

// Thrown by a body to fail its future with an exception of a given kind and text.
struct task_exception : std::runtime_error {
  enum class kind { runtime_error, value_error, internal };
  task_exception(kind k, const std::string& text) : std::runtime_error(text), which(k) {}
  kind which;
};

// A new asyncio future (new reference) whose body is running; nullptr with the Python error when
// no event loop runs in the calling thread. `future_type`: a subclass of asyncio.Future to make it
// of, called with the loop (by default the loop's own kind of future).
PyObject* spawn_future(asio::awaitable<result_maker> body, PyObject* future_type = nullptr);

// Common results.
result_maker unit_result();                       // ()
result_maker int_result(long long value);         // an int
result_maker bytes_result(std::string bytes);     // a bytes object
result_maker error_value_result(std::string text);  // a RuntimeError object, as the value

}  // namespace tevo::py
