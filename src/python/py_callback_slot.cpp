/*
 * Setters swap the stored pointer under the slot's lock and release the old reference only after
 * unlocking. get reads the pointer under that same lock.
 */
#include "python/py_callback_slot.hpp"

#include <utility>

namespace tevo::py {

void callback_slot::set(PyObject* obj) {
  // The reference is taken before the swap, so the slot never holds an object it has no reference
  // to.
  Py_INCREF(obj);
  PyObject* old;
  {
    std::lock_guard lock(mutex_);
    old = obj_.exchange(obj, std::memory_order_acq_rel);
  }
  Py_XDECREF(old);  // may run arbitrary code: never under the slot's lock
}

void callback_slot::clear() {
  PyObject* old;
  {
    std::lock_guard lock(mutex_);
    old = obj_.exchange(nullptr, std::memory_order_acq_rel);
  }
  Py_XDECREF(old);
}

bool callback_slot::is_set() const { return obj_.load(std::memory_order_acquire) != nullptr; }

py_ref callback_slot::get() const {
  std::lock_guard lock(mutex_);
  return py_ref::borrow(obj_.load(std::memory_order_acquire));
}

}  // namespace tevo::py
