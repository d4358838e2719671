/*
 * Creates each class object once from its class_def and records it, so an instance's class can be
 * mapped back to its description. Creation copies the slots and adds the doc. It then builds the
 * type and lets fill add attributes before the type is published. The file also supplies the
 * borrow errors and the value conversions that the header's templates call.
 */
#include "python/py_class.hpp"

#include <cstdio>
#include <vector>

namespace tevo::py {
namespace {

// Class objects made so far, to find the description of an instance's class.
std::vector<std::pair<PyTypeObject*, class_def*>>& registry() {
  // Allocated and never freed, so the list outlives static destruction at process end.
  static auto* r = new std::vector<std::pair<PyTypeObject*, class_def*>>;
  return *r;
}

}  // namespace

PyTypeObject* class_object(class_def& def) {
  if (def.type) return def.type;
  // A fill that asks for its own class on this thread gets the half-made object instead of
  // starting a second creation.
  if (def.filling_type && def.filling_thread == std::this_thread::get_id()) return def.filling_type;

  std::vector<PyType_Slot> slots;
  for (PyType_Slot* s = def.slots; s && s->slot != 0; ++s) slots.push_back(*s);
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({0, nullptr});
  PyType_Spec spec{def.qualified_name.c_str(), def.basicsize, 0, static_cast<unsigned>(def.flags), slots.data()};
  // Owned by `type` until the release below, so a failed fill or a lost race drops this class
  // object.
  py_ref type = py_ref::steal(PyType_FromSpec(&spec));
  if (!type) return static_cast<PyTypeObject*>(fail_from_python());
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());

  if (def.fill) {
    def.filling_type = tp;
    def.filling_thread = std::this_thread::get_id();
    bool ok = def.fill(def, tp);
    def.filling_type = nullptr;
    def.filling_thread = {};
    if (!ok) return static_cast<PyTypeObject*>(fail_from_python());
  }
  if (def.type) return def.type;  // another thread finished first: keep its class object
  def.type = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process
  registry().emplace_back(def.type, &def);
  return def.type;
}

PyTypeObject* class_object_or_internal(class_def& def) {
  if (PyTypeObject* t = class_object(def)) return t;
  // The creation's Python error is printed first, because the internal error replaces it.
  PyErr_Print();
  raise_internal("failed to create type object for ", def.name);
  return nullptr;
}

// Linear scan of the registry; types not made by class_object give nullptr.
class_def* def_of(PyTypeObject* type) noexcept {
  for (auto& [t, d] : registry())
    if (t == type) return d;
  return nullptr;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return raise(PyExc_TypeError, "No constructor defined for ", type_name(type));
}

namespace detail {

bool check_instance(PyObject* obj, class_def& def) {
  PyTypeObject* type = class_object_or_internal(def);
  if (!type) return false;
  if (PyObject_TypeCheck(obj, type)) return true;
  raise_cannot_convert(obj, def.name);
  return false;
}

void raise_already_mutably_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_already_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

}  // namespace detail

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
PyObject* to_python(bool v) { return PyBool_FromLong(v); }
PyObject* to_python(std::int16_t v) { return PyLong_FromLong(v); }
PyObject* to_python(std::uint8_t v) { return PyLong_FromLong(v); }

}  // namespace tevo::py
