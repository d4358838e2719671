#include "python/py_gil.hpp"

#include <atomic>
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

gate_state& gate() {
  static auto* g = new gate_state;  // never destroyed: threads may still look at it at exit
  return *g;
}

void leave() {
  gate_state& g = gate();
  if (g.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(g.mutex);
    g.idle.notify_all();
  }
}

PyObject* close_gate(PyObject*, PyObject*) {
  gate_state& g = gate();
  g.closed.store(true, std::memory_order_seq_cst);
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mutex);
    g.idle.wait(lock, [&] { return g.in_flight.load(std::memory_order_acquire) == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_tevo_proto_sdk_exit_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

gil_section::gil_section() {
  if (rt::on_native_thread()) {
    gate_state& g = gate();
    g.in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (g.closed.load(std::memory_order_seq_cst)) {
      leave();
      return;
    }
    counted_ = true;
  }
  state_ = PyGILState_Ensure();
  entered_ = true;
}

gil_section::~gil_section() {
  if (entered_) PyGILState_Release(state_);
  if (counted_) leave();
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

}  // namespace tevo::py
