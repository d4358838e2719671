// Adding classes, functions and submodules to a module: each name is set as an attribute and
// appended to the module's `__all__`, which the first addition creates.
#pragma once

#include "python/py_api.hpp"
#include "python/py_class.hpp"
#include "python/py_enum_class.hpp"

namespace tevo::py {

bool add_to_module(PyObject* module, PyObject* name, PyObject* obj);
bool add_class(PyObject* module, class_def& def);
inline bool add_class(PyObject* module, enum_def& def) { return add_class(module, def.cls); }
// A builtin function bound to the module, added under its `__name__`.
bool add_function(PyObject* module, PyMethodDef& def);

}  // namespace tevo::py
