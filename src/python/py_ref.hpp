// Owning references to Python objects. Every store and return says whether it takes a new
// reference: py_ref::steal for a new reference, py_ref::borrow to add one.
//
// CPython ends a thread that waits for the interpreter lock during finalization with a forced
// unwind. Once call_python has seen that unwind pass, this thread no longer holds the lock: the
// references still held by the frames being unwound are left alone (a release without the lock
// would race with finalization), and so is the lock itself.
#pragma once

#include <cxxabi.h>

#include <utility>

#include "python/py_api.hpp"

namespace tevo::py {

namespace detail {
inline thread_local bool t_left_by_python = false;
}

// True once CPython began ending this thread (see above).
inline bool thread_left_by_python() noexcept { return detail::t_left_by_python; }

// Calls `f`, a call into Python that may run Python code (and so may be where CPython ends the
// thread), noting that end before the frames that hold references unwind.
template <class F>
decltype(auto) call_python(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    detail::t_left_by_python = true;
    throw;
  }
}

// Drops a reference unless the thread is being ended by CPython.
inline void release_ref(PyObject* o) noexcept {
  if (o && !detail::t_left_by_python) Py_DECREF(o);
}

class py_ref {
 public:
  py_ref() noexcept = default;
  py_ref(std::nullptr_t) noexcept {}
  static py_ref steal(PyObject* o) noexcept { return py_ref(o); }
  static py_ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return py_ref(o);
  }
  py_ref(py_ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  py_ref& operator=(py_ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      release_ref(old);
    }
    return *this;
  }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  ~py_ref() { release_ref(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit py_ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace tevo::py
