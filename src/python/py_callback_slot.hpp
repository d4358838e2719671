// A process-wide slot holding at most one Python object (not checked for being callable).
//
// Setters run with the interpreter lock held and hold the slot's own lock only to swap the
// object; deliveries take the interpreter lock first, then the slot's lock only to take a new
// reference to the object, and call it with no lock of the module held. So a callback may call
// any setter, and a setter never waits for a delivery. Runtime workers only ask whether the slot
// is set, without a lock: a fork can never leave the slot's lock held by a thread that holds no
// interpreter lock.
#pragma once

#include <atomic>
#include <mutex>

#include "python/py_api.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {

class callback_slot {
 public:
  callback_slot() = default;
  callback_slot(const callback_slot&) = delete;
  callback_slot& operator=(const callback_slot&) = delete;

  // With the interpreter lock held: stores a new reference to `obj` (None included).
  void set(PyObject* obj);
  // With the interpreter lock held: empties the slot.
  void clear();
  // Without the interpreter lock: whether the slot holds an object.
  bool is_set() const;
  // With the interpreter lock held: a new reference to the object, or an empty reference.
  py_ref get() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<PyObject*> obj_{nullptr};  // a strong reference; only changed under the interpreter lock
};

}  // namespace tevo::py
