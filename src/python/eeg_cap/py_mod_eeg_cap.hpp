#pragma once

#include "python/py_api.hpp"

namespace tevo::py {

// Fills the `eeg_cap` submodule. False with a Python error set.
bool init_eeg_cap_module(PyObject* m);

}  // namespace tevo::py
