// Entering the interpreter from the module's own threads, and the gate that keeps those threads out
// of it once the interpreter starts to shut down.
//
// CPython ends a foreign thread that takes the interpreter lock during finalization with a forced
// unwind. So an exit hook closes the gate and waits (with the lock released) until every section
// that already entered has left, as exit waits for a non-daemon thread; Ctrl-C ends that wait.
// Afterwards the module's threads skip their Python work (log records, callbacks, completions)
// instead of entering. Python's own threads are never refused. A forked child starts with a new,
// open gate.
#pragma once

#include "python/py_api.hpp"

namespace tevo::py {

class gil_section {
 public:
  gil_section();
  ~gil_section();
  gil_section(const gil_section&) = delete;
  gil_section& operator=(const gil_section&) = delete;

  // False when the gate refused entry: do no Python work.
  explicit operator bool() const noexcept { return entered_; }

 private:
  PyGILState_STATE state_{};
  bool entered_ = false;
  bool kept_ = false;  // entered with the thread's kept state
  void* counted_on_ = nullptr;  // the gate that counts this section
};

// While alive, the gil_sections of this thread (of the module's own, entering often) keep one
// Python thread state between them instead of making and dropping one each time. It is released
// when the keeper ends, unless the gate has closed (the interpreter then clears it).
class keep_thread_state {
 public:
  keep_thread_state() noexcept;
  ~keep_thread_state();
  keep_thread_state(const keep_thread_state&) = delete;
  keep_thread_state& operator=(const keep_thread_state&) = delete;
};

// Registers the exit hook with Python's atexit, once per process. False with a Python error set.
bool install_exit_gate();

// True once the exit hook ran: Python work of the module's threads is skipped from then on.
bool exit_gate_closed() noexcept;

}  // namespace tevo::py
