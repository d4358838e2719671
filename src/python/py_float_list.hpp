// New Python lists of floats: the results of the sample and signal-processing functions, and the
// impedances handed to the impedance callback.
#pragma once

#include <span>

#include "python/py_api.hpp"
#include "python/py_ref.hpp"

namespace tevo::py {

namespace detail {
template <class T>
PyObject* float_list(std::span<const T> values) {
  py_ref list = py_ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (!f) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals f
  }
  return list.release();
}

}  // namespace detail

// A new list holding the values as floats (new reference), or nullptr with the error set.
inline PyObject* float_list(std::span<const double> values) { return detail::float_list(values); }
inline PyObject* float_list(std::span<const float> values) { return detail::float_list(values); }

}  // namespace tevo::py
