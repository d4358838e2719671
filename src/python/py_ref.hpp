// Owning references to Python objects. Every store and return says whether it takes a new
// reference: py_ref::steal for a new reference, py_ref::borrow to add one.
#pragma once

#include "python/py_api.hpp"

#include <utility>

namespace tevo::py {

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
      Py_XDECREF(old);
    }
    return *this;
  }
  py_ref(const py_ref&) = delete;
  py_ref& operator=(const py_ref&) = delete;
  ~py_ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit py_ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace tevo::py
