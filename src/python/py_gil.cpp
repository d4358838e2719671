#include "python/py_boundary.hpp"
#include "python/py_gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "python/py_errors.hpp"
#include "python/py_ref.hpp"
#include "runtime/per_epoch.hpp"
#include "runtime/runtime.hpp"

namespace tevo::py {
namespace {

struct gate_state {
  std::atomic<bool> closed{false};
  std::atomic<int> in_flight{0};
  std::mutex mutex;
  std::condition_variable idle;
};

// Never destroyed: threads may still look at it at exit. A forked child gets a new one (the
// parent's sections do not exist there, and its lock may have been held at the fork).
gate_state& gate() {
  static auto* gates = new rt::per_epoch<gate_state>;
  return gates->get();
}

void leave(gate_state& g) {
  if (g.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(g.mutex);
    g.idle.notify_all();
  }
}

// How often the exit hook looks for a pending signal (Ctrl-C) while it waits.
constexpr auto signal_poll = std::chrono::milliseconds(50);

PyObject* close_gate(PyObject*, PyObject*) {
  gate_state& g = gate();
  g.closed.store(true, std::memory_order_seq_cst);
  for (;;) {
    bool idle = false;
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(g.mutex);
      idle = g.idle.wait_for(lock, signal_poll, [&] { return g.in_flight.load(std::memory_order_acquire) == 0; });
    }
    Py_END_ALLOW_THREADS
    if (idle) break;
    // A callback that never returns must not hold exit forever: Ctrl-C ends the wait (the
    // gate stays closed; the callback's thread is left to the process's end).
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_tevo_proto_sdk_exit_gate", TEVO_ENTRY(close_gate), METH_NOARGS, nullptr};

}  // namespace

namespace {

// The state a keep_thread_state keeps for its thread.
struct kept_state {
  bool keeping = false;
  PyThreadState* saved = nullptr;  // between sections, once the first one made it
  int depth = 0;                   // sections open on this thread
};
thread_local kept_state t_kept;

}  // namespace

gil_section::gil_section() {
  if (rt::on_native_thread()) {
    gate_state& g = gate();
    g.in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (g.closed.load(std::memory_order_seq_cst)) {
      leave(g);
      return;
    }
    counted_on_ = &g;
  }
  if (t_kept.keeping) {
    kept_ = true;
    entered_ = true;
    if (t_kept.depth++ > 0) return;  // the lock is held already
    if (t_kept.saved) {
      PyEval_RestoreThread(std::exchange(t_kept.saved, nullptr));
      return;
    }
  }
  state_ = PyGILState_Ensure();
  entered_ = true;
}

gil_section::~gil_section() {
  // A thread that CPython is ending does not hold the lock any more.
  if (entered_ && !thread_left_by_python()) {
    if (!kept_) {
      PyGILState_Release(state_);
    } else if (--t_kept.depth == 0) {
      t_kept.saved = PyEval_SaveThread();
    }
  }
  // Counted on the gate of the epoch it entered in: a section that os.fork() ran in ends in the
  // child without touching the child's gate.
  if (counted_on_) leave(*static_cast<gate_state*>(counted_on_));
}

keep_thread_state::keep_thread_state() noexcept { t_kept.keeping = true; }

keep_thread_state::~keep_thread_state() {
  t_kept.keeping = false;
  PyThreadState* saved = std::exchange(t_kept.saved, nullptr);
  if (!saved) return;
  // Released in a section of its own, so exit waits for it; once the gate has closed the
  // interpreter clears the state itself.
  gate_state& g = gate();
  g.in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (!g.closed.load(std::memory_order_seq_cst)) {
    PyEval_RestoreThread(saved);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  leave(g);
}

bool install_exit_gate() {
  static bool installed = false;
  if (installed) return true;
  py_ref atexit = py_ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  py_ref hook = py_ref::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return false;
  py_ref done = py_ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  installed = true;
  return true;
}

bool exit_gate_closed() noexcept { return gate().closed.load(std::memory_order_seq_cst); }

}  // namespace tevo::py
