// Python classes of the module: each a thin shell around one native value.
//
// A class is described once by a static `class_def` (name, doc, slots) and its class object is
// created on first use and kept for the process. Instances hold the native value followed by a
// borrow flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow. Every method opens with a
// borrow guard, so Python code re-entering an instance during a call is refused instead of
// seeing a value that is being changed.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "python/py_api.hpp"
#include "python/py_boundary.hpp"
#include "python/py_errors.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {

struct class_def {
  class_def(const char* name, const char* doc, int basicsize, PyType_Slot* slots,
            bool (*fill)(class_def&, PyTypeObject*) = nullptr)
      : name(name), qualified_name(std::string("builtins.") + name), doc(doc), basicsize(basicsize),
        slots(slots), fill(fill) {}
  class_def(const class_def&) = delete;
  class_def& operator=(const class_def&) = delete;

  const char* name;            // the class name Python shows
  std::string qualified_name;  // "builtins." + name, so __module__ is "builtins"
  const char* doc;             // text signature form "Name(args)\n--\n\n" (a declared<>'s doc), or nullptr
  int basicsize;
  PyType_Slot* slots;          // without Py_tp_doc; ended by {0, nullptr}
  // Creates the class attributes (enum members); returns false with a Python error set.
  bool (*fill)(class_def&, PyTypeObject*);
  // Py_TPFLAGS_IMMUTABLETYPE added for classes whose attributes Python must not set or delete.
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  void* owner = nullptr;       // the richer description this one belongs to (an enum_def)

  // Process state, changed under the interpreter lock.
  PyTypeObject* type = nullptr;
  PyTypeObject* filling_type = nullptr;
  std::thread::id filling_thread;
};

// The class object, created on first use (borrowed reference). On failure: nullptr with the
// Python error of the creation set.
PyTypeObject* class_object(class_def& def);

// The same for uses outside the import: a creation failure is printed to standard error and
// becomes the internal error "failed to create type object for <name>".
PyTypeObject* class_object_or_internal(class_def& def);

// The class_def a class object was made from, or nullptr for other types.
class_def* def_of(PyTypeObject* type) noexcept;

template <class T>
struct instance {
  PyObject ob_base;
  T value;
  std::atomic<Py_ssize_t> borrow;
};

template <class T>
instance<T>* as_instance(PyObject* o) noexcept {
  return reinterpret_cast<instance<T>*>(o);
}

// Allocates an instance of `type` (the class object or a subtype) holding `value`. New reference,
// or nullptr with the allocation's error (the value is then destroyed).
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (!obj) return fail_from_python();
  auto* inst = as_instance<std::decay_t<T>>(obj);
  new (&inst->value) std::decay_t<T>(std::forward<T>(value));
  new (&inst->borrow) std::atomic<Py_ssize_t>(0);
  return obj;
}

// "wrap value": a new instance of the class holding `value`.
template <class T>
PyObject* wrap(class_def& def, T&& value) {
  PyTypeObject* type = class_object_or_internal(def);
  if (!type) return nullptr;
  return new_instance(type, std::forward<T>(value));
}

// tp_dealloc for instances holding a T.
template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  try {
    as_instance<T>(self)->value.~T();
  } catch (const std::exception& e) {
    raise_internal(e.what());
    PyErr_WriteUnraisable(self);
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// tp_new of classes that Python cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---- borrows ----------------------------------------------------------------------------------

namespace detail {
// Type check of a borrow: TypeError "'<type>' object cannot be converted to '<class>'".
bool check_instance(PyObject* obj, class_def& def);
void raise_already_mutably_borrowed();
void raise_already_borrowed();
}  // namespace detail

// Read access for the duration of a call. Empty (false) when refused, with the Python error set.
template <class T>
class shared_borrow {
 public:
  shared_borrow(PyObject* obj, class_def& def) {
    if (!detail::check_instance(obj, def)) return;
    auto* inst = as_instance<T>(obj);
    Py_ssize_t flag = inst->borrow.load(std::memory_order_relaxed);
    do {
      if (flag == -1) {
        detail::raise_already_mutably_borrowed();
        return;
      }
    } while (!inst->borrow.compare_exchange_weak(flag, flag + 1, std::memory_order_acquire));
    Py_INCREF(obj);
    obj_ = obj;
  }
  shared_borrow(shared_borrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  shared_borrow(const shared_borrow&) = delete;
  shared_borrow& operator=(const shared_borrow&) = delete;
  ~shared_borrow() {
    if (!obj_) return;
    as_instance<T>(obj_)->borrow.fetch_sub(1, std::memory_order_release);
    release_ref(obj_);
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  const T& operator*() const noexcept { return as_instance<T>(obj_)->value; }
  const T* operator->() const noexcept { return &as_instance<T>(obj_)->value; }
  PyObject* object() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// Change access for the duration of a call. Empty (false) when refused, with the Python error set.
template <class T>
class exclusive_borrow {
 public:
  exclusive_borrow(PyObject* obj, class_def& def) {
    if (!detail::check_instance(obj, def)) return;
    Py_ssize_t expected = 0;
    if (!as_instance<T>(obj)->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      detail::raise_already_borrowed();
      return;
    }
    Py_INCREF(obj);
    obj_ = obj;
  }
  exclusive_borrow(exclusive_borrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  exclusive_borrow(const exclusive_borrow&) = delete;
  exclusive_borrow& operator=(const exclusive_borrow&) = delete;
  ~exclusive_borrow() {
    if (!obj_) return;
    as_instance<T>(obj_)->borrow.store(0, std::memory_order_release);
    release_ref(obj_);
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  T& operator*() const noexcept { return as_instance<T>(obj_)->value; }
  T* operator->() const noexcept { return &as_instance<T>(obj_)->value; }
  PyObject* object() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// ---- read-only attributes -----------------------------------------------------------------------

PyObject* to_python(double v);
PyObject* to_python(const std::string& v);
PyObject* to_python(bool v);
PyObject* to_python(std::int16_t v);
PyObject* to_python(std::uint8_t v);

// A getter for `PyGetSetDef`: reads field M of the native value under a shared borrow.
template <class T, auto M>
PyObject* field_getter(PyObject* self, void*) {
  class_def* def = def_of(Py_TYPE(self));
  if (!def) return raise_internal("attribute read on a foreign object");
  shared_borrow<T> value(self, *def);
  if (!value) return nullptr;
  return to_python((*value).*M);
}

// The read-only attribute `name` for field M: a getter with an empty doc and no setter.
template <class T, auto M>
constexpr PyGetSetDef read_only_attribute(const char* name) {
  return {name, TEVO_ENTRY(field_getter<T, M>), nullptr, "", nullptr};
}

}  // namespace tevo::py
