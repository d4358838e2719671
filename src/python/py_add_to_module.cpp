/*
 * Registers classes and functions on a module by setting each one as an attribute and appending
 * its name to the module's `__all__` list. add_class and add_function first build the object and
 * its name and then hand both to add_to_module, so every addition goes through the same `__all__`
 * handling.
 */
#include "python/py_add_to_module.hpp"

#include <string>

#include "python/py_errors.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {

bool add_to_module(PyObject* module, PyObject* name, PyObject* obj) {
  py_ref all = py_ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means "no `__all__` yet". Any other lookup failure stays pending
    // and is returned as failure.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = py_ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    raise_cannot_convert(all.get(), "list");
    return false;
  }
  // When the append fails, its error is replaced by the module's internal error naming `__all__`.
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    raise_internal("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttr(module, name, obj) == 0;
}

bool add_class(PyObject* module, class_def& def) {
  PyTypeObject* type = class_object(def);
  if (!type) return false;
  py_ref name = py_ref::steal(PyUnicode_FromString(def.name));
  return name && add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, PyMethodDef& def) {
  py_ref module_name = py_ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The function is bound with the module as its self and the module's name as its `__module__`.
  // Its `__name__` is then read back, so the registered name is the one CPython reports.
  py_ref fn = py_ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
  if (!fn) return false;
  py_ref name = py_ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  return name && add_to_module(module, name.get(), fn.get());
}

}  // namespace tevo::py
