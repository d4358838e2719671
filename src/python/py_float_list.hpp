// New Python lists of floats: the results of the sample and signal-processing functions.
#pragma once

#include <span>

#include "python/py_api.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {

// A new list holding the values as floats (new reference), or nullptr with the error set.
inline PyObject* float_list(std::span<const double> values) {
  py_ref list = py_ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals f
  }
  return list.release();
}

}  // namespace tevo::py
