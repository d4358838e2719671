#pragma once

#include "python/py_api.hpp"

namespace tevo::py {

// Fills the `ble` submodule. False with a Python error set.
bool init_ble_module(PyObject* m);

}  // namespace tevo::py
