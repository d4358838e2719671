#include "python/py_boundary.hpp"
#include "python/py_gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "python/py_errors.hpp"
#include "python/py_ref.hpp"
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
std::atomic<gate_state*> g_gate{new gate_state};

gate_state& gate() { return *g_gate.load(std::memory_order_acquire); }

void reopen_after_fork() { g_gate.store(new gate_state, std::memory_order_release); }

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

gil_section::gil_section() {
  if (rt::on_native_thread()) {
    gate_state& g = gate();
    g.in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (g.closed.load(std::memory_order_seq_cst)) {
      leave(g);
      return;
    }
    counted_ = true;
  }
  state_ = PyGILState_Ensure();
  entered_ = true;
}

gil_section::~gil_section() {
  // A thread that CPython is ending does not hold the lock any more.
  if (entered_ && !thread_left_by_python()) PyGILState_Release(state_);
  if (counted_) leave(gate());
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
  if (pthread_atfork(nullptr, nullptr, reopen_after_fork) != 0) {
    PyErr_SetString(PyExc_OSError, "could not register the fork handler of the exit gate");
    return false;
  }
  installed = true;
  return true;
}

bool exit_gate_closed() noexcept { return gate().closed.load(std::memory_order_seq_cst); }

}  // namespace tevo::py
